// The open photo at 100%: Z or a click zooms to 1:1 at the pointer (again: back to the whole
// photo); a drag or the arrow keys pan; R steps through the regions the review looked at
// closely, outlined in the view.
import { $, isTyping } from "./dom.js";
import { DRAG_SLACK, PAN_KEYS, createNativeView } from "./native_view.js";


let view = null;
let zoomed = false;
let pointer = null;
let drag = null;

export function isZoomed() {
  return zoomed;
}

function showZoomed(on) {
  zoomed = on;
  $("loupe").hidden = !on;
  $("detail-preview").hidden = on;
}

function describe({ error, frame, region }) {
  const note = $("loupe-note");
  if (error) {
    note.textContent = error.message;
    return;
  }
  const regions = (frame.regions || []).length;
  note.textContent = region >= 0
    ? `Region ${region + 1} of ${regions} the review looked at · R next · Z whole photo`
    : `100% · ${regions ? `${regions} reviewed region${regions === 1 ? "" : "s"} outlined · R steps through them · ` : ""}Z whole photo`;
}

// Shows photo `id` whole (a new photo opened; null when the view closed).
export function resetLoupe(id) {
  showZoomed(false);
  $("loupe-note").textContent = "";
  view.show(id);
}

// The point of the frame under the pointer over the whole photo, as fractions; the middle
// when the pointer is elsewhere.
function pointedAt() {
  const box = $("detail-preview").getBoundingClientRect();
  if (!pointer || !box.width || pointer.x < box.left || pointer.x > box.right || pointer.y < box.top || pointer.y > box.bottom) {
    return { fx: 0.5, fy: 0.5 };
  }
  return { fx: (pointer.x - box.left) / box.width, fy: (pointer.y - box.top) / box.height };
}

function toggleZoom() {
  if (zoomed) {
    showZoomed(false);
    $("loupe-note").textContent = "";
    return;
  }
  const { fx, fy } = pointedAt();
  showZoomed(true);
  $("loupe-note").textContent = "Loading full size…";
  view.zoomTo(fx, fy);
}

function onKey(event) {
  if ($("detail").hidden || !$("compare").hidden || isTyping(event.target)) return;
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const key = event.key.toLowerCase();
  if (key === "z") {
    event.preventDefault();
    toggleZoom();
  } else if (key === "r") {
    event.preventDefault();
    showZoomed(true);
    view.nextRegion().then((count) => {
      if (!count) $("loupe-note").textContent = "The review kept no regions of this photo.";
    });
  } else if (zoomed && event.key in PAN_KEYS) {
    event.preventDefault();
    const [dx, dy] = PAN_KEYS[event.key];
    const loupe = $("loupe");
    view.panBy((dx * loupe.clientWidth) / 4, (dy * loupe.clientHeight) / 4);
  }
}

// Mounts the view in the open photo's image area and listens for the pointer and the keys.
export function setUpLoupe() {
  view = createNativeView($("loupe"), { onChange: describe });
  const area = $("detail-preview").parentElement;
  area.addEventListener("pointermove", (event) => {
    pointer = { x: event.clientX, y: event.clientY };
    if (drag) {
      drag.dx = event.clientX - drag.x;
      drag.dy = event.clientY - drag.y;
      if (Math.abs(drag.dx) + Math.abs(drag.dy) > DRAG_SLACK) drag.moved = true;
      if (drag.moved) view.panBy(drag.dx, drag.dy, { fetch: false });
    }
  });
  $("detail-preview").addEventListener("click", toggleZoom);
  $("loupe").addEventListener("pointerdown", (event) => {
    drag = { x: event.clientX, y: event.clientY, dx: 0, dy: 0, moved: false };
    $("loupe").setPointerCapture(event.pointerId);
  });
  $("loupe").addEventListener("pointerup", () => {
    const ended = drag;
    drag = null;
    if (!ended) return;
    if (ended.moved) view.panBy(ended.dx, ended.dy);
    else toggleZoom();
  });
  document.addEventListener("keydown", onKey);
}
