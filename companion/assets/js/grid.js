// The photo grid: which photos the page lists and how they were asked for, their cards, the
// current card and the pager. The list is the only copy of the photos on the page; other
// panels read and change it through the functions here. Within a library the page can stack
// the frames of one burst or one scene behind one card, which opens to show them.
import { api, query } from "./api.js";
import { $, el } from "./dom.js";
import { marksBadge } from "./marks.js";
import { clearNoticeAbout, report } from "./notice.js";
import { currentState } from "./state.js";
import { watchThumbnail, watchThumbnails } from "./thumbnails.js";
import { FOCUS_WORDS, STATUS_WORDS, fileName, quantity, words } from "./words.js";

const view = {
  library: "",
  status: "",
  text: "",
  focus: "",
  top: false,
  flag: "",
  rating: "",
  sort: "",
  offset: 0,
  limit: 60,
  total: 0,
  photos: [],
  current: 0,
  filtered: false,
  revision: null,
};

// The stacking: by "burst", "scene" or not at all (""); each listed photo's burst and scene
// (from "/api/photo-groups"), and the stacks opened on this page. `layout` says, by list index,
// which stack a card belongs to, its size and whether the card is the stack's cover.
const stacks = { kind: "", groupOf: new Map(), open: new Set(), layout: new Map() };
const STACK_WORDS = { burst: ["frame", "Burst"], scene: ["photo", "Scene"] };

const FILTER_KEYS = ["library", "status", "text", "focus", "top", "flag", "rating", "sort"];
let listRequest = 0;

// What the list is filtered by, as the API's list and quote requests name it.
export function listFilter() {
  return {
    library: view.library,
    status: view.status,
    text: view.text,
    focus: view.focus,
    quality: view.top ? "top" : "",
    flag: view.flag,
    rating: view.rating,
  };
}

// Changes some of the filters (library, status, text, focus, top, flag, rating) or the order
// (sort) and goes back to the first page; loads nothing (see loadPhotos).
export function changeFilter(changes) {
  for (const key of FILTER_KEYS) {
    if (key in changes) view[key] = changes[key];
  }
  view.offset = 0;
}

// Loads the current page of the list and renders it; the current card stays where it was with
// `keepCurrent`, else goes back to the first. An answer overtaken by a later request is
// dropped; a failure shows as a notice. Never rejects.
export async function loadPhotos({ keepCurrent = false } = {}) {
  const request = ++listRequest;
  try {
    const page = await api(`/api/photos?${query({ ...listFilter(), sort: view.sort, offset: view.offset, limit: view.limit })}`);
    const groups = stacks.kind && view.library
      ? await api(`/api/photo-groups?${query({ library: view.library })}`)
      : { scenes: [] };
    if (request !== listRequest) return;
    stacks.groupOf = groupsById(groups);
    view.total = page.total;
    view.photos = page.photos;
    view.revision = page.revision;
    view.filtered = Boolean(view.text.trim() || view.focus || view.top || view.flag || view.rating);
    clearNoticeAbout("list");
    if (!keepCurrent) view.current = 0;
    view.current = Math.min(view.current, Math.max(0, view.photos.length - 1));
    renderGrid();
  } catch (error) {
    if (request !== listRequest) return;
    report(error, "list");
  }
}

function groupsById(groups) {
  const groupOf = new Map();
  for (const scene of groups.scenes) {
    for (const burst of scene.bursts) {
      for (const id of burst.photo_ids) groupOf.set(id, { scene: scene.id, burst: burst.id });
    }
  }
  return groupOf;
}

// Stacks the frames of each burst or scene ("burst", "scene") listed on the page behind one
// card, or none (""); reloads the page. Never rejects.
export function changeStacking(kind) {
  stacks.kind = kind;
  stacks.open.clear();
  return loadPhotos({ keepCurrent: true });
}

// Which stack each card of the page belongs to: groups with two or more listed members.
function layOutStacks() {
  stacks.layout = new Map();
  if (!stacks.kind || !view.library) return;
  const members = new Map();
  view.photos.forEach((photo, index) => {
    const group = stacks.groupOf.get(photo.id);
    if (!group) return;
    const key = group[stacks.kind];
    if (!members.has(key)) members.set(key, []);
    members.get(key).push(index);
  });
  for (const [key, indexes] of members) {
    if (indexes.length < 2) continue;
    indexes.forEach((index, n) => stacks.layout.set(index, { key, count: indexes.length, cover: n === 0 }));
  }
}

function toggleStack(key) {
  if (stacks.open.has(key)) stacks.open.delete(key);
  else stacks.open.add(key);
  renderGrid();
}

// Shows `card` as the cover of its stack, with the count that opens and closes it, or as a frame
// inside it, hidden while the stack is closed.
function stacked(card, index) {
  const place = stacks.layout.get(index);
  if (!place) return card;
  const open = stacks.open.has(place.key);
  card.dataset.stack = place.key;
  if (!place.cover) {
    card.classList.add("in-stack");
    card.hidden = !open;
    return card;
  }
  const [noun, kind] = STACK_WORDS[stacks.kind];
  card.classList.add("stack");
  card.append(el("button", {
    type: "button",
    class: "stack-count",
    "aria-expanded": String(open),
    title: `${kind} of ${quantity(place.count, noun)}: ${open ? "fold them away" : "show them"}`,
    onclick: (event) => {
      event.stopPropagation();
      toggleStack(place.key);
    },
  }, `${open ? "▾" : "▸"} ${quantity(place.count, noun)}`));
  return card;
}

// The catalog revision the listed page was read at, or null before the first page.
export function listedRevision() {
  return view.revision;
}

// Whether there is a page before (-1) or after (1) this one.
export function hasPage(direction) {
  return direction < 0 ? view.offset > 0 : view.offset + view.limit < view.total;
}

// Loads the page before (-1) or after (1) this one; never rejects.
export function loadPage(direction) {
  view.offset = Math.max(0, view.offset + direction * view.limit);
  return loadPhotos();
}

export function photoCount() {
  return view.photos.length;
}

// The listed photo at `index` on this page, or undefined.
export function photoAt(index) {
  return view.photos[index];
}

// The listed photo with this id, or undefined.
export function listedPhoto(id) {
  return view.photos.find((photo) => photo.id === id);
}

// The listed photos from index `from` to `to`, both included.
export function photosBetween(from, to) {
  return view.photos.slice(from, to + 1);
}

// Whether the list is narrowed by a search (text, focus or top quality), so cards say why
// their photo matched.
export function isFiltered() {
  return view.filtered;
}

// The current card's index: the one the keyboard moves from and Enter opens.
export function currentIndex() {
  return view.current;
}

// A focus badge for a reviewed photo, else one with its status.
export function badgeFor(photo) {
  const focus = photo.effective && photo.effective.focus;
  if (FOCUS_WORDS[focus]) return el("span", { class: `badge ${focus}` }, FOCUS_WORDS[focus]);
  return el("span", { class: "badge status" }, STATUS_WORDS[photo.status] || words(photo.status));
}

function whyText(photo) {
  const reasons = photo.why_matched || [];
  if (!reasons.length) return null;
  return el("div", { class: "why", title: reasons.join("\n") }, reasons.join(" · "));
}

function cardFor(photo, index) {
  return stacked(el(
    "div",
    {
      class: "card",
      role: "gridcell",
      tabIndex: index === view.current ? 0 : -1,
      dataset: { id: photo.id, updated: photo.updated, path: photo.relative_path, index: String(index) },
      title: photo.relative_path,
    },
    el("div", { class: "thumb" }, el("span", { class: "placeholder" }, "…")),
    badgeFor(photo),
    photo.top_quality ? el("span", { class: "star", title: "Top quality shortlist" }, "★") : null,
    marksBadge(photo),
    el(
      "div",
      { class: "meta" },
      el("div", { class: "file" }, photo.edited ? el("span", { class: "edited", title: "Edited by you" }, "✎ ") : null, fileName(photo.relative_path)),
      view.filtered ? whyText(photo) : null,
    ),
  ), index);
}

// Puts `photo` (a fresher copy of a listed photo, same id) in the list over the listed one and
// renders its card again; a photo not on this page is ignored.
export function replaceListedPhoto(photo) {
  const index = view.photos.findIndex((listed) => listed.id === photo.id);
  if (index < 0) return;
  view.photos[index] = Object.assign({}, view.photos[index], photo);
  const card = cards()[index];
  if (card) {
    const replacement = cardFor(view.photos[index], index);
    // The keyboard stays on the card it was on, so culling can go on key after key.
    const focused = card === document.activeElement;
    card.replaceWith(replacement);
    if (focused) replacement.focus({ preventScroll: true });
    watchThumbnail(replacement);
  }
}

function renderGrid() {
  const grid = $("grid");
  // A reload under the keyboard (counts changing during a review) leaves it on its card.
  const keyboardInGrid = grid.contains(document.activeElement);
  layOutStacks();
  const rendered = view.photos.map(cardFor);
  grid.replaceChildren(...rendered);
  if (keyboardInGrid) setCurrent(view.current);
  watchThumbnails(rendered);

  const state = currentState();
  const library = state && (state.libraries || []).find((item) => item.id === view.library);
  $("results-title").textContent = library ? library.name : "All photos";
  const from = view.total ? view.offset + 1 : 0;
  const to = view.offset + view.photos.length;
  $("results-summary").textContent = view.total
    ? `${from}–${to} of ${quantity(view.total, "photo")}${view.filtered ? " matching" : ""}`
    : "";
  const empty = $("empty");
  empty.hidden = view.total > 0;
  empty.textContent = view.filtered
    ? "No photo matches this search. Searches look at saved captions, keywords, verdicts, reasons and file names."
    : state && (state.libraries || []).length
      ? "No photos here yet."
      : "Add a photo folder on the left to start.";

  const pages = Math.max(1, Math.ceil(view.total / view.limit));
  const page = Math.floor(view.offset / view.limit) + 1;
  $("page-info").textContent = `Page ${page} of ${pages}`;
  $("page-prev").disabled = !hasPage(-1);
  $("page-next").disabled = !hasPage(1);
  $("page-prev").parentElement.hidden = view.total <= view.limit;
}

// The cards on the page, in list order.
export function cards() {
  return Array.from($("grid").children);
}

// Makes the card at `index` (clamped to the page) the current one, the only one reached by Tab;
// with `focus`, also focuses it and scrolls it into view.
export function setCurrent(index, { focus = true } = {}) {
  const all = cards();
  if (!all.length) return;
  const step = index < view.current ? -1 : 1;
  let target = Math.max(0, Math.min(index, all.length - 1));
  // Frames folded into a closed stack are passed over; a stack's cover is never folded.
  while (all[target].hidden && all[target + step]) target += step;
  while (all[target].hidden && target > 0) target -= 1;
  view.current = target;
  all.forEach((card, i) => {
    card.tabIndex = i === view.current ? 0 : -1;
  });
  if (focus) {
    all[view.current].focus({ preventScroll: true });
    all[view.current].scrollIntoView({ block: "nearest" });
  }
}

// How many cards a row of the grid holds at the current width.
export function columns() {
  return getComputedStyle($("grid")).gridTemplateColumns.split(" ").filter(Boolean).length || 1;
}
