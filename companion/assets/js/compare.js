// Frames side by side: C opens two to four photos (those selected in the grid, else the current
// photo and its neighbours), Z or a double click zooms all of them to 1:1 at the same point, a
// drag or the arrow keys pan them together; the marks keys mark the frame under focus (click or Tab to
// move it); Esc closes.
import { apiImage } from "./api.js";
import { $, el, isTyping } from "./dom.js";
import { currentIndex, listedPhoto, photoCount, photosBetween } from "./grid.js";
import { marksBadge } from "./marks.js";
import { DRAG_SLACK, PAN_KEYS, createNativeView } from "./native_view.js";
import { selectedForReview } from "./review.js";
import { fileName } from "./words.js";

const MAX_FRAMES = 4;

// One pane per photo: { photo, pane, preview, viewport, view, url }.
let panes = [];
let focused = 0;
let zoomed = false;
let drag = null;
let returnTo = null;

export function isCompareOpen() {
  return !$("compare").hidden;
}

// The photo whose frame has the focus, or undefined when the view is closed.
export function focusedComparePhoto() {
  return isCompareOpen() && panes[focused] ? listedPhoto(panes[focused].photo.id) || panes[focused].photo : undefined;
}

// The photos C compares: the selection in list order (its first four), else the current photo
// with one neighbour on each side where the list has them loaded.
function framesToCompare() {
  const selected = new Set(selectedForReview());
  const chosen = photosBetween(0, photoCount() - 1).filter((photo) => selected.has(photo.id));
  if (chosen.length >= 2) return chosen.slice(0, MAX_FRAMES);
  const from = Math.max(0, Math.min(currentIndex() - 1, photoCount() - 3));
  return photosBetween(from, from + 2);
}

function focusPane(index) {
  focused = Math.max(0, Math.min(index, panes.length - 1));
  panes.forEach((entry, at) => entry.pane.classList.toggle("focused", at === focused));
}

function showBadge(entry) {
  const photo = listedPhoto(entry.photo.id) || entry.photo;
  entry.pane.querySelector(".compare-marks").replaceChildren(marksBadge(photo) || el("span", { class: "subtle" }, "No marks"));
}

function paneFor(photo, index) {
  const preview = el("img", { class: "compare-preview", alt: fileName(photo.relative_path), draggable: false });
  const viewport = el("div", { class: "compare-native native-viewport", hidden: true });
  const pane = el("div", { class: "compare-pane", tabIndex: 0, dataset: { id: photo.id, path: photo.relative_path } },
    el("div", { class: "compare-head" }, el("span", { class: "file" }, fileName(photo.relative_path)), el("span", { class: "compare-marks" })),
    el("div", { class: "compare-image" }, preview, viewport),
  );
  const entry = { photo, pane, preview, viewport, url: "" };
  entry.view = createNativeView(viewport, {
    onChange: ({ error }) => {
      pane.querySelector(".compare-head .file").title = error ? error.message : "";
    },
  });
  entry.view.show(photo.id);
  pane.addEventListener("focus", () => focusPane(index));
  pane.addEventListener("dblclick", (event) => setZoom(!zoomed, fractionIn(entry, event)));
  pane.addEventListener("pointerdown", (event) => {
    focusPane(index);
    drag = { x: event.clientX, y: event.clientY, dx: 0, dy: 0, moved: false };
    pane.setPointerCapture(event.pointerId);
  });
  apiImage(`/api/photo/${photo.id}/preview`).then((url) => {
    if (!panes.includes(entry)) {
      URL.revokeObjectURL(url);
      return;
    }
    entry.url = url;
    preview.src = url;
  }).catch(() => {});
  return entry;
}

// Where the pointer is over `entry`'s whole photo, as fractions of the frame (the middle when
// it is not over the photo).
function fractionIn(entry, event) {
  const box = entry.preview.getBoundingClientRect();
  if (zoomed || !box.width || event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom) {
    return { fx: 0.5, fy: 0.5 };
  }
  return { fx: (event.clientX - box.left) / box.width, fy: (event.clientY - box.top) / box.height };
}

function setZoom(on, { fx = 0.5, fy = 0.5 } = {}) {
  zoomed = on;
  for (const entry of panes) {
    entry.preview.hidden = on;
    entry.viewport.hidden = !on;
    if (on) entry.view.zoomTo(fx, fy);
  }
  $("compare-zoom").textContent = on ? "1:1" : "Fit";
}

// Moves every frame by the same screen distance; `fetch` asks for the windows now in view.
function panAll(dx, dy, fetch) {
  for (const entry of panes) entry.view.panBy(dx, dy, { fetch });
}

// Opens the view on `photos` (two to four); gives the keyboard back to what had it on close.
export function openCompare(photos = framesToCompare()) {
  if (photos.length < 2) return false;
  closeCompare();
  returnTo = document.activeElement;
  panes = photos.slice(0, MAX_FRAMES).map(paneFor);
  $("compare-frames").replaceChildren(...panes.map((entry) => entry.pane));
  $("compare-frames").dataset.count = String(panes.length);
  panes.forEach(showBadge);
  $("compare").hidden = false;
  setZoom(false);
  focusPane(0);
  panes[0].pane.focus();
  return true;
}

export function closeCompare() {
  if (!isCompareOpen()) return;
  $("compare").hidden = true;
  for (const entry of panes) {
    entry.view.show(null);
    if (entry.url) URL.revokeObjectURL(entry.url);
  }
  panes = [];
  $("compare-frames").replaceChildren();
  if (returnTo && returnTo.isConnected) returnTo.focus({ preventScroll: true });
  returnTo = null;
}

function onKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey || isTyping(event.target)) return;
  if (!isCompareOpen()) {
    if (event.key.toLowerCase() === "c" && openCompare()) event.preventDefault();
    return;
  }
  const key = event.key.toLowerCase();
  if (event.key === "Escape") {
    event.preventDefault();
    closeCompare();
  } else if (key === "z") {
    event.preventDefault();
    setZoom(!zoomed, zoomed ? {} : panes[focused].view.centre());
  } else if (zoomed && event.key in PAN_KEYS) {
    event.preventDefault();
    const [dx, dy] = PAN_KEYS[event.key];
    const box = panes[focused].viewport;
    panAll((dx * box.clientWidth) / 4, (dy * box.clientHeight) / 4, true);
  } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
    event.preventDefault();
    const next = focused + (event.key === "ArrowLeft" ? -1 : 1);
    focusPane(next);
    panes[focused].pane.focus();
  }
}

// Listens for C, the view's own keys, the pointer and the marks the other panels set.
export function setUpCompare() {
  document.addEventListener("keydown", onKey);
  $("compare-close").addEventListener("click", closeCompare);
  $("compare-frames").addEventListener("pointermove", (event) => {
    if (!drag) return;
    drag.dx = event.clientX - drag.x;
    drag.dy = event.clientY - drag.y;
    if (Math.abs(drag.dx) + Math.abs(drag.dy) > DRAG_SLACK) drag.moved = true;
    if (drag.moved && zoomed) panAll(drag.dx, drag.dy, false);
  });
  $("compare-frames").addEventListener("pointerup", () => {
    const ended = drag;
    drag = null;
    if (!ended) return;
    if (ended.moved && zoomed) panAll(ended.dx, ended.dy, true);
  });
  document.addEventListener("ombriel:marks", (event) => {
    const entry = panes.find((candidate) => candidate.photo.id === event.detail.id);
    if (entry) {
      entry.photo = Object.assign({}, entry.photo, { marks: event.detail.marks });
      showBadge(entry);
    }
  });
}
