// Culling marks from the keyboard, on the grid's current card, in the open photo and on the
// compared frame under focus: P picks,
// X rejects, U clears the flag, 0-5 set the star rating, 6-9 the colour label (red, yellow,
// green, blue); Ctrl/⌘+Z takes back the last mark. With "Advance after a mark" ticked, the next
// photo becomes the current one. The companion keeps the marks; the list's copy follows.
import { api } from "./api.js";
import { $, el, isTyping } from "./dom.js";
import { focusedComparePhoto } from "./compare.js";
import { isDetailOpen, stepDetail } from "./detail.js";
import { currentIndex, listedPhoto, photoAt, replaceListedPhoto, setCurrent } from "./grid.js";
import { report } from "./notice.js";

export const NO_MARKS = { flag: "none", rating: 0, label: "none" };
const LABEL_KEYS = { 6: "red", 7: "yellow", 8: "green", 9: "blue" };
const FLAG_KEYS = { p: "pick", x: "reject", u: "none" };
const FLAG_WORDS = { pick: "Picked", reject: "Rejected" };
const UNDO_DEPTH = 100;

// Every change made here, newest last: the photo and its marks before the change.
const undoStack = [];

// The change a key asks for ({flag}, {rating} or {label}), or null for any other key.
export function markForKey(key) {
  const lower = key.toLowerCase();
  if (lower in FLAG_KEYS) return { flag: FLAG_KEYS[lower] };
  if (/^[0-5]$/.test(key)) return { rating: Number(key) };
  if (key in LABEL_KEYS) return { label: LABEL_KEYS[key] };
  return null;
}

function marksOf(photo) {
  return Object.assign({}, NO_MARKS, photo && photo.marks);
}

// The small line of marks a card and the open photo show, or null for an unmarked photo.
export function marksBadge(photo) {
  const marks = marksOf(photo);
  const parts = [];
  if (FLAG_WORDS[marks.flag]) {
    parts.push(el("span", { class: `flag ${marks.flag}`, title: FLAG_WORDS[marks.flag] }, marks.flag === "pick" ? "⚑" : "✕"));
  }
  if (marks.rating > 0) parts.push(el("span", { class: "rating", title: `${marks.rating} of 5` }, "★".repeat(marks.rating)));
  if (marks.label !== "none") parts.push(el("span", { class: `label ${marks.label}`, title: marks.label }));
  if (!parts.length) return null;
  return el("span", { class: "marks", dataset: { flag: marks.flag, rating: String(marks.rating), label: marks.label } }, ...parts);
}

function showMarks(photo) {
  replaceListedPhoto({ id: photo.id, marks: photo.marks });
  document.dispatchEvent(new CustomEvent("ombriel:marks", { detail: { id: photo.id, marks: photo.marks } }));
  if (isDetailOpen()) {
    const shown = $("detail-marks");
    if (shown && shown.dataset.id === photo.id) showDetailMarks(photo);
  }
}

// Shows `photo`'s marks in the open photo's marks line.
export function showDetailMarks(photo) {
  const line = $("detail-marks");
  line.dataset.id = photo.id;
  line.replaceChildren(marksBadge(photo) || el("span", { class: "subtle" }, "No marks"));
}

// Shows the change at once, so keys pressed in quick succession build on each other, and puts
// the marks back when the companion refuses it.
async function save(photo, change) {
  const before = marksOf(photo);
  showMarks({ id: photo.id, marks: Object.assign({}, before, change) });
  try {
    await api("/api/marks", { ids: [photo.id], ...change });
  } catch (error) {
    showMarks({ id: photo.id, marks: before });
    throw error;
  }
}

// Marks the frame under focus when frames are compared, else the current photo.
async function markCurrent(change) {
  const compared = focusedComparePhoto();
  const index = currentIndex();
  const photo = compared || photoAt(index);
  if (!photo) return;
  // Remembered before the answer comes, so that an undo pressed right away takes back this mark.
  const entry = { id: photo.id, marks: marksOf(photo) };
  undoStack.push(entry);
  if (undoStack.length > UNDO_DEPTH) undoStack.shift();
  try {
    await save(photo, change);
    if ($("marks-advance").checked && !compared) {
      if (isDetailOpen()) stepDetail(1);
      else setCurrent(index + 1);
    }
  } catch (error) {
    const at = undoStack.indexOf(entry);
    if (at >= 0) undoStack.splice(at, 1);
    report(error);
  }
}

async function undo() {
  const last = undoStack.pop();
  if (!last) return;
  try {
    await save(listedPhoto(last.id) || { id: last.id }, last.marks);
  } catch (error) {
    undoStack.push(last);
    report(error);
  }
}

function onKey(event) {
  if (isTyping(event.target) || event.altKey) return;
  if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === "z") {
    event.preventDefault();
    undo();
    return;
  }
  if (event.ctrlKey || event.metaKey) return;
  const change = markForKey(event.key);
  if (!change) return;
  event.preventDefault();
  markCurrent(change);
}

// Mounts the auto-advance switch beside the results' title and listens for the keys.
export function setUpMarks() {
  $("results-summary").after(
    el("label", { class: "toggle subtle", title: "P pick · X reject · U clear · 0–5 stars · 6–9 colour · Ctrl+Z undo" },
      el("input", { id: "marks-advance", type: "checkbox" }), " Advance after a mark"),
  );
  document.addEventListener("keydown", onKey);
}
