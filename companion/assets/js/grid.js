// The photo grid: which photos the list holds and how they were asked for, their cards and the
// current card. The grid is one continuous list: it has a card for every listed photo, reads
// the list in pages as the view comes near them (placeholders until then) and leaves the
// rendering of cards off screen to the browser (see .card in style.css). The loaded pages are
// the only copy of the photos on the page; other panels read and change them through the
// functions here. Within a library the grid can stack the frames of one burst or one scene
// behind one card, which opens to show them.
import { api, query } from "./api.js";
import { $, el } from "./dom.js";
import { marksBadge } from "./marks.js";
import { clearNoticeAbout, report } from "./notice.js";
import { currentState } from "./state.js";
import { forgetThumbnails, unwatchThumbnail, watchThumbnail } from "./thumbnails.js";
import { FOCUS_WORDS, STATUS_WORDS, fileName, quantity, words } from "./words.js";

// The list route's most photos per request: the list is read in pages of this size as the
// grid comes near them.
const PAGE_SIZE = 100;

const view = {
  library: "",
  status: "",
  text: "",
  focus: "",
  top: false,
  flag: "",
  rating: "",
  sort: "",
  total: 0,
  // Loaded pages of the list by page number; a page not here shows placeholder cards until
  // it is read.
  pages: new Map(),
  reading: new Map(),
  current: 0,
  filtered: false,
  revision: null,
};

// The stacking: by "burst", "scene" or not at all (""); each listed photo's burst and scene
// (from "/api/photo-groups"), and the stacks opened. `layout` says, by list index, which stack a
// loaded card belongs to, its size and whether the card is the stack's cover.
const stacks = { kind: "", groupOf: new Map(), open: new Set(), layout: new Map() };
const STACK_WORDS = { burst: ["frame", "Burst"], scene: ["photo", "Scene"] };

const FILTER_KEYS = ["library", "status", "text", "focus", "top", "flag", "rating", "sort"];
let listRequest = 0;

// Reads the pages of the cards coming near the view (placeholders, or cards of a list read
// before the catalog last changed).
const pageWatcher = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (entry.isIntersecting) readPage(pageOf(Number(entry.target.dataset.index)));
  }
}, { root: null, rootMargin: "800px" });

const pageOf = (index) => Math.floor(index / PAGE_SIZE);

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
// (sort); loads nothing (see loadPhotos).
export function changeFilter(changes) {
  for (const key of FILTER_KEYS) {
    if (key in changes) view[key] = changes[key];
  }
}

function pageRequest(page) {
  return api(`/api/photos?${query({ ...listFilter(), sort: view.sort, offset: page * PAGE_SIZE, limit: PAGE_SIZE })}`);
}

// The pages of the cards now on screen and of the current card.
function pagesInView() {
  const pages = new Set([pageOf(view.current)]);
  const all = cards();
  const height = window.innerHeight;
  for (let page = 0; page * PAGE_SIZE < all.length; page += 1) {
    const first = all[page * PAGE_SIZE].getBoundingClientRect();
    const last = all[Math.min(all.length, (page + 1) * PAGE_SIZE) - 1].getBoundingClientRect();
    if (last.bottom >= -800 && first.top <= height + 800) pages.add(page);
  }
  return Array.from(pages);
}

// Reads the list afresh and renders it: from the top, or with `keepCurrent` where the view and
// the current card are (only the pages on screen are read again; the others when the grid comes
// near them). An answer overtaken by a later request is dropped; a failure shows as a notice.
// Never rejects.
export async function loadPhotos({ keepCurrent = false } = {}) {
  const request = ++listRequest;
  try {
    const wanted = keepCurrent ? pagesInView() : [0];
    const [groups, ...answers] = await Promise.all([
      stacks.kind && view.library ? api(`/api/photo-groups?${query({ library: view.library })}`) : { scenes: [] },
      ...wanted.map(pageRequest),
    ]);
    if (request !== listRequest) return;
    stacks.groupOf = groupsById(groups);
    const total = answers[0].total;
    view.pages = new Map();
    view.reading = new Map();
    answers.forEach((answer, at) => {
      if (answer.total === total) view.pages.set(wanted[at], answer.photos);
    });
    view.revision = answers[0].revision;
    view.filtered = Boolean(view.text.trim() || view.focus || view.top || view.flag || view.rating);
    clearNoticeAbout("list");
    if (!keepCurrent) view.current = 0;
    view.current = Math.min(view.current, Math.max(0, total - 1));
    renderGrid(total);
    if (!keepCurrent) $("grid").closest(".content").scrollTop = 0;
  } catch (error) {
    if (request !== listRequest) return;
    report(error, "list");
  }
}

// Reads page `page` of the list into its cards, once at a time. A page whose answer counts
// another total (photos came or went) reloads the list where the view is.
function readPage(page) {
  if (view.pages.has(page) || view.reading.has(page)) return view.reading.get(page) || Promise.resolve();
  const request = listRequest;
  const reading = pageRequest(page).then((answer) => {
    if (request !== listRequest) return;
    view.reading.delete(page);
    if (answer.total !== view.total) {
      loadPhotos({ keepCurrent: true });
      return;
    }
    view.pages.set(page, answer.photos);
    refreshCards();
  }, (error) => {
    if (request !== listRequest) return;
    view.reading.delete(page);
    report(error, "list");
  });
  view.reading.set(page, reading);
  return reading;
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

// Stacks the frames of each burst or scene ("burst", "scene") of the library behind one card,
// or none (""); reloads the list. Never rejects.
export function changeStacking(kind) {
  stacks.kind = kind;
  stacks.open.clear();
  return loadPhotos({ keepCurrent: true });
}

// The loaded photos with their list index, in list order.
function loadedPhotos() {
  const loaded = [];
  for (const page of Array.from(view.pages.keys()).sort((a, b) => a - b)) {
    view.pages.get(page).forEach((photo, at) => loaded.push([page * PAGE_SIZE + at, photo]));
  }
  return loaded;
}

// Which stack each loaded card belongs to: groups with two or more loaded members.
function layOutStacks() {
  stacks.layout = new Map();
  if (!stacks.kind || !view.library) return;
  const members = new Map();
  for (const [index, photo] of loadedPhotos()) {
    const group = stacks.groupOf.get(photo.id);
    if (!group) continue;
    const key = group[stacks.kind];
    if (!members.has(key)) members.set(key, []);
    members.get(key).push(index);
  }
  for (const [key, indexes] of members) {
    if (indexes.length < 2) continue;
    indexes.forEach((index, n) => stacks.layout.set(index, { key, count: indexes.length, cover: n === 0 }));
  }
}

function toggleStack(key) {
  if (stacks.open.has(key)) stacks.open.delete(key);
  else stacks.open.add(key);
  refreshCards();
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

// The catalog revision the list was read at, or null before the first read.
export function listedRevision() {
  return view.revision;
}

// How many photos the list holds (loaded or not).
export function photoCount() {
  return view.total;
}

// The listed photo at `index` if its page is loaded, or undefined.
export function photoAt(index) {
  const page = view.pages.get(pageOf(index));
  return page && page[index % PAGE_SIZE];
}

// The listed photo at `index`, reading its page first when needed; undefined when there is none
// or the page could not be read. Never rejects.
export async function loadPhotoAt(index) {
  if (index < 0 || index >= view.total) return undefined;
  await readPage(pageOf(index));
  return photoAt(index);
}

// The loaded photo with this id, or undefined.
export function listedPhoto(id) {
  for (const page of view.pages.values()) {
    const photo = page.find((listed) => listed.id === id);
    if (photo) return photo;
  }
  return undefined;
}

// The loaded photos from index `from` to `to`, both included.
export function photosBetween(from, to) {
  return loadedPhotos().filter(([index]) => index >= from && index <= to).map(([, photo]) => photo);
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

// A card waiting for its page: the same size as a photo's, filled when the page is read.
function placeholderFor(index) {
  const card = el("div", { class: "card pending", role: "gridcell", tabIndex: index === view.current ? 0 : -1,
    dataset: { index: String(index) } }, el("div", { class: "thumb" }), el("div", { class: "meta" }, el("div", { class: "file" }, " ")));
  pageWatcher.observe(card);
  return card;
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

// What a card shows, to tell whether the card on the page is still right. A photo's part is
// worked out once per copy of the photo.
const photoKeys = new WeakMap();
function cardKey(photo, index) {
  if (!photoKeys.has(photo)) photoKeys.set(photo, JSON.stringify(photo));
  const place = stacks.layout.get(index);
  return JSON.stringify([photoKeys.get(photo), place, place && stacks.open.has(place.key), view.filtered]);
}

// Puts the card for the list's entry at `index` in place of the one there, unless it already
// shows it; the keyboard stays on its card, so culling can go on key after key.
function refreshCard(card, index) {
  const photo = photoAt(index);
  if (!photo) {
    if (!card.classList.contains("pending")) {
      // Read before the list changed: shown until its page is read again.
      card.classList.add("pending");
      pageWatcher.observe(card);
    }
    return;
  }
  const key = cardKey(photo, index);
  if (card.dataset.key === key) {
    card.classList.remove("pending");
    pageWatcher.unobserve(card);
    return;
  }
  const replacement = cardFor(photo, index);
  replacement.dataset.key = key;
  const focused = card === document.activeElement;
  pageWatcher.unobserve(card);
  unwatchThumbnail(card);
  card.replaceWith(replacement);
  if (focused) replacement.focus({ preventScroll: true });
  watchThumbnail(replacement);
}

// Brings every card up to the loaded pages, the stacks and the marks.
function refreshCards() {
  layOutStacks();
  cards().forEach((card, index) => refreshCard(card, index));
}

// Puts `photo` (a fresher copy of a listed photo, same id) in the list over the listed one and
// renders its card again; a photo not loaded is ignored.
export function replaceListedPhoto(photo) {
  for (const [page, photos] of view.pages) {
    const at = photos.findIndex((listed) => listed.id === photo.id);
    if (at < 0) continue;
    photos[at] = Object.assign({}, photos[at], photo);
    const index = page * PAGE_SIZE + at;
    refreshCard(cards()[index], index);
  }
}

// Shows the list: the same cards brought up to date when the list keeps its length, else
// `total` cards made afresh (placeholders where no page is loaded).
function renderGrid(total) {
  const grid = $("grid");
  if (total !== view.total || grid.children.length !== total) {
    // A reload under the keyboard (counts changing during a review) leaves it on its card.
    const keyboardInGrid = grid.contains(document.activeElement);
    view.total = total;
    for (const card of grid.children) {
      pageWatcher.unobserve(card);
      unwatchThumbnail(card);
    }
    grid.replaceChildren(...Array.from({ length: total }, (_, index) => placeholderFor(index)));
    forgetThumbnails(new Set(loadedPhotos().map(([, photo]) => photo.id)));
    refreshCards();
    if (keyboardInGrid) setCurrent(view.current);
  } else {
    refreshCards();
  }

  const state = currentState();
  const library = state && (state.libraries || []).find((item) => item.id === view.library);
  $("results-title").textContent = library ? library.name : "All photos";
  $("results-summary").textContent = total ? `${quantity(total, "photo")}${view.filtered ? " matching" : ""}` : "";
  const empty = $("empty");
  empty.hidden = total > 0;
  empty.textContent = view.filtered
    ? "No photo matches this search. Searches look at saved captions, keywords, verdicts, reasons and file names."
    : state && (state.libraries || []).length
      ? "No photos here yet."
      : "Add a photo folder on the left to start.";
}

// The cards of the list, in list order (placeholders included).
export function cards() {
  return Array.from($("grid").children);
}

// Makes the card at `index` (clamped to the list) the current one, the only one reached by Tab;
// with `focus`, also focuses it and scrolls it into view.
export function setCurrent(index, { focus = true } = {}) {
  const all = $("grid").children;
  if (!all.length) return;
  const step = index < view.current ? -1 : 1;
  let target = Math.max(0, Math.min(index, all.length - 1));
  // Frames folded into a closed stack are passed over; a stack's cover is never folded.
  while (all[target].hidden && all[target + step]) target += step;
  while (all[target].hidden && target > 0) target -= 1;
  if (all[view.current]) all[view.current].tabIndex = -1;
  view.current = target;
  all[target].tabIndex = 0;
  if (focus) {
    all[target].focus({ preventScroll: true });
    all[target].scrollIntoView({ block: "nearest" });
  }
}

// How many cards the view shows from top to bottom, at least one row.
export function cardsPerScreen() {
  const card = $("grid").querySelector(".card:not([hidden])");
  const height = card ? card.getBoundingClientRect().height + 10 : 0;
  const rows = height ? Math.max(1, Math.floor($("grid").closest(".content").clientHeight / height)) : 1;
  return rows * columns();
}

// How many cards a row of the grid holds at the current width.
export function columns() {
  return getComputedStyle($("grid")).gridTemplateColumns.split(" ").filter(Boolean).length || 1;
}

const CARD_WIDTH_KEY = "ombriel.card-width";

function showCardWidth(width) {
  $("grid").style.setProperty("--card-width", `${width}px`);
}

// Wires the card size control; the chosen size is remembered in this browser.
export function setUpGrid() {
  const control = $("card-size");
  const kept = Number(localStorage.getItem(CARD_WIDTH_KEY));
  if (kept >= Number(control.min) && kept <= Number(control.max)) control.value = String(kept);
  showCardWidth(control.value);
  control.addEventListener("input", () => {
    showCardWidth(control.value);
    localStorage.setItem(CARD_WIDTH_KEY, control.value);
  });
}
