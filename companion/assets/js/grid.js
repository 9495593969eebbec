// The photo grid: which photos the list holds and how they were asked for, their cards and the
// current card. The grid is one continuous list of any length: it reads the list in pages as
// the view comes near them and keeps cards only for the rows on screen and a few around them,
// with the space of the others kept above and below, so thousands of photos scroll as lightly
// as a screenful. The loaded pages are the only copy of the photos on the page; other panels
// read and change them through the functions here. Within a library the grid can stack the
// frames of one burst or one scene behind one card, which opens to show them.
import { api, query } from "./api.js";
import { $, el } from "./dom.js";
import { marksBadge } from "./marks.js";
import { clearNoticeAbout, report } from "./notice.js";
import { currentState } from "./state.js";
import { dropThumbnail, forgetThumbnails, unwatchThumbnail, watchThumbnail } from "./thumbnails.js";
import { FOCUS_WORDS, STATUS_WORDS, fileName, quantity, words } from "./words.js";

// The list route's most photos per request: the list is read in pages of this size.
const PAGE_SIZE = 100;
// Rows of cards kept beyond each edge of the view, so that scrolling shows cards already made.
const SPARE_ROWS = 4;
const GAP = 10;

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
  // Loaded pages of the list by page number; cards of a page not here wait for it.
  pages: new Map(),
  reading: new Map(),
  current: 0,
  filtered: false,
  revision: null,
};

// The stacking: by "burst", "scene" or not at all (""); each listed photo's burst and scene
// (from "/api/photo-groups"), and the stacks opened. `layout` says, by list index, which stack a
// loaded photo belongs to, its size and whether it is the stack's cover.
const stacks = { kind: "", groupOf: new Map(), open: new Set(), layout: new Map() };
const STACK_WORDS = { burst: ["frame", "Burst"], scene: ["photo", "Scene"] };

// The cards made: the list indexes shown in grid order (null: every index, nothing folded), the
// span of those positions that has cards, each card by list index, and the row's measure.
const shown = { order: null, first: 0, last: -1, cards: new Map(), columns: 1, rowHeight: 0, scheduled: false };

const FILTER_KEYS = ["library", "status", "text", "focus", "top", "flag", "rating", "sort"];
let listRequest = 0;

const pageOf = (index) => Math.floor(index / PAGE_SIZE);
const scroller = () => $("grid").closest(".content");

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

// The pages of the cards made and of the current card.
function pagesShown() {
  const pages = new Set([pageOf(view.current)]);
  for (const index of shown.cards.keys()) pages.add(pageOf(index));
  return Array.from(pages);
}

// Reads the list afresh and shows it: from the top, or with `keepCurrent` where the view and the
// current card are (only the pages on screen are read again; the others when the view comes near
// them). An answer overtaken by a later request is dropped; a failure shows as a notice. Never
// rejects.
export async function loadPhotos({ keepCurrent = false } = {}) {
  const request = ++listRequest;
  try {
    const wanted = keepCurrent ? pagesShown() : [0];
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
    if (!keepCurrent) scroller().scrollTop = 0;
    renderGrid(total, { remake: !keepCurrent || total !== view.total });
  } catch (error) {
    if (request !== listRequest) return;
    report(error, "list");
  }
}

// Reads page `page` of the list, once at a time, and shows it. A page whose answer counts
// another total (photos came or went) reloads the list where the view is. Never rejects.
function readPage(page) {
  if (view.pages.has(page)) return Promise.resolve();
  if (view.reading.has(page)) return view.reading.get(page);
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

// Which stack each loaded photo belongs to (groups with two or more loaded members), and the
// list indexes the grid shows, leaving out the frames of closed stacks.
function layOutStacks() {
  stacks.layout = new Map();
  shown.order = null;
  if (!stacks.kind || !view.library) return;
  const members = new Map();
  for (const [index, photo] of loadedPhotos()) {
    const group = stacks.groupOf.get(photo.id);
    if (!group) continue;
    const key = group[stacks.kind];
    if (!members.has(key)) members.set(key, []);
    members.get(key).push(index);
  }
  const folded = new Set();
  for (const [key, indexes] of members) {
    if (indexes.length < 2) continue;
    indexes.forEach((index, n) => {
      stacks.layout.set(index, { key, count: indexes.length, cover: n === 0 });
      if (n > 0 && !stacks.open.has(key)) folded.add(index);
    });
  }
  if (folded.size) shown.order = Array.from({ length: view.total }, (_, index) => index).filter((index) => !folded.has(index));
}

const shownCount = () => (shown.order ? shown.order.length : view.total);
const indexAt = (position) => (shown.order ? shown.order[position] : position);

// The grid position of list index `index`, or of the nearest shown one before it.
function positionOf(index) {
  if (!shown.order) return index;
  let low = 0;
  let high = shown.order.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (shown.order[middle] <= index) low = middle;
    else high = middle - 1;
  }
  return low;
}

const isFolded = (index) => shown.order !== null && shown.order[positionOf(index)] !== index;

function toggleStack(key) {
  if (stacks.open.has(key)) stacks.open.delete(key);
  else stacks.open.add(key);
  refreshCards();
}

// Shows `card` as the cover of its stack, with the count that opens and closes it, or as a frame
// of an open one.
function stacked(card, index) {
  const place = stacks.layout.get(index);
  if (!place) return card;
  const open = stacks.open.has(place.key);
  card.dataset.stack = place.key;
  if (!place.cover) {
    card.classList.add("in-stack");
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
// or its page could not be read. Never rejects.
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

// The loaded photos from index `from` to `to`, both included, in list order.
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

// Why a photo matched a search, on one line (every card of a row has the same height).
function whyText(photo) {
  const reasons = photo.why_matched || [];
  return el("div", { class: "why", title: reasons.join("\n") }, reasons.join(" · ") || "\u00a0");
}

// A card waiting for its page, the same size as a photo's.
function placeholderFor(index) {
  return el("div", { class: "card pending", role: "gridcell", tabIndex: index === view.current ? 0 : -1, dataset: { index: String(index) } },
    el("div", { class: "thumb" }),
    el("div", { class: "meta" }, el("div", { class: "file" }, "\u00a0"), view.filtered ? el("div", { class: "why" }, "\u00a0") : null));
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

// What a card shows, to tell whether the card made is still right. A photo's part is worked out
// once per copy of the photo.
const photoKeys = new WeakMap();
function cardKey(photo, index) {
  if (!photo) return "";
  if (!photoKeys.has(photo)) photoKeys.set(photo, JSON.stringify(photo));
  const place = stacks.layout.get(index);
  return JSON.stringify([photoKeys.get(photo), place, place && stacks.open.has(place.key), view.filtered]);
}

// A new card for list index `index`: the photo's, or a placeholder until its page is read.
function makeCard(index) {
  const photo = photoAt(index);
  const card = photo ? cardFor(photo, index) : placeholderFor(index);
  card.dataset.key = cardKey(photo, index);
  if (photo) watchThumbnail(card);
  return card;
}

// Puts a new card for `index` in place of `card`, unless `card` already shows what the list
// holds; the keyboard stays on its card, so culling can go on key after key.
function refreshCard(card, index) {
  const photo = photoAt(index);
  // A card read before the list changed stays until its page is read again.
  if (!photo || card.dataset.key === cardKey(photo, index)) return;
  const replacement = makeCard(index);
  const focused = card === document.activeElement;
  unwatchThumbnail(card);
  card.replaceWith(replacement);
  shown.cards.set(index, replacement);
  if (focused) replacement.focus({ preventScroll: true });
}

// Brings the cards made up to the loaded pages, the stacks and the marks.
function refreshCards() {
  const order = shown.order;
  layOutStacks();
  const sameOrder = JSON.stringify(order) === JSON.stringify(shown.order);
  if (!sameOrder) {
    placeCards({ remake: true });
    return;
  }
  for (const [index, card] of shown.cards) refreshCard(card, index);
}

// Puts `photo` (a fresher copy of a listed photo, same id) in the list over the listed one and
// renders its card again; a photo not loaded is ignored.
export function replaceListedPhoto(photo) {
  for (const [page, photos] of view.pages) {
    const at = photos.findIndex((listed) => listed.id === photo.id);
    if (at < 0) continue;
    photos[at] = Object.assign({}, photos[at], photo);
    const index = page * PAGE_SIZE + at;
    const card = shown.cards.get(index);
    if (card) refreshCard(card, index);
  }
}

// Measures the grid's columns and the height of a row (a card and the gap under it); before any
// card is made, from the width of a column and the shape of the thumbnail.
function measure() {
  const grid = $("grid");
  shown.columns = columns();
  const card = grid.querySelector(".card");
  if (card) {
    shown.rowHeight = card.getBoundingClientRect().height + GAP;
  } else {
    const width = (grid.clientWidth - GAP * (shown.columns - 1)) / shown.columns;
    shown.rowHeight = (width * 2) / 3 + 40 + GAP;
  }
}

// The first and last grid positions that should have cards: the rows on screen and SPARE_ROWS
// around them.
function wantedSpan() {
  const count = shownCount();
  if (!count || !shown.rowHeight) return [0, -1];
  const content = scroller();
  const grid = $("grid");
  const gridTop = grid.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
  const top = content.scrollTop - gridTop;
  const rows = Math.ceil(count / shown.columns);
  const firstRow = Math.max(0, Math.min(rows - 1, Math.floor(top / shown.rowHeight) - SPARE_ROWS));
  const lastRow = Math.max(firstRow, Math.min(rows - 1, Math.floor((top + content.clientHeight) / shown.rowHeight) + SPARE_ROWS));
  return [firstRow * shown.columns, Math.min(count - 1, (lastRow + 1) * shown.columns - 1)];
}

function removeCard(index) {
  const card = shown.cards.get(index);
  unwatchThumbnail(card);
  if (card.dataset.id) dropThumbnail(card.dataset.id);
  card.remove();
  shown.cards.delete(index);
}

// Makes the cards of the wanted span and drops the others, keeping the cards that stay (and the
// keyboard on its card); with `remake`, makes them all again. Then reads the pages they need and
// keeps the space of the rows without cards.
function placeCards({ remake = false } = {}) {
  const grid = $("grid");
  const keyboardInGrid = grid.contains(document.activeElement);
  measure();
  let [first, last] = wantedSpan();
  if (remake) {
    for (const index of Array.from(shown.cards.keys())) removeCard(index);
    shown.first = 0;
    shown.last = -1;
  }
  if (!remake && first === shown.first && last === shown.last) return;
  const keep = (position) => position >= shown.first && position <= shown.last;
  for (let position = shown.first; position <= shown.last; position += 1) {
    if (position < first || position > last) removeCard(indexAt(position));
  }
  const before = document.createDocumentFragment();
  const after = document.createDocumentFragment();
  for (let position = first; position <= last; position += 1) {
    if (keep(position) && shown.cards.has(indexAt(position))) continue;
    const index = indexAt(position);
    const card = makeCard(index);
    shown.cards.set(index, card);
    (position < shown.first ? before : after).append(card);
  }
  grid.prepend(before);
  grid.append(after);
  shown.first = first;
  shown.last = last;
  if (remake && shown.cards.size) {
    // The first cards made tell the row's real height: place them again by it.
    const estimate = shown.rowHeight;
    measure();
    if (Math.abs(estimate - shown.rowHeight) > 1) {
      [first, last] = wantedSpan();
      if (first !== shown.first || last !== shown.last) placeCards();
    }
  }
  const rows = Math.ceil(shownCount() / shown.columns);
  grid.style.paddingTop = `${Math.floor(shown.first / shown.columns) * shown.rowHeight}px`;
  grid.style.paddingBottom = `${Math.max(0, rows - 1 - Math.floor(shown.last / shown.columns)) * shown.rowHeight}px`;
  for (const page of new Set(Array.from(shown.cards.keys(), pageOf))) readPage(page);
  if (keyboardInGrid && !grid.contains(document.activeElement)) shown.cards.get(view.current)?.focus({ preventScroll: true });
}

// Places the cards again at the next frame (scrolling, a new width or card size).
function schedulePlacing() {
  if (shown.scheduled) return;
  shown.scheduled = true;
  requestAnimationFrame(() => {
    shown.scheduled = false;
    placeCards();
  });
}

// Shows a list of `total` photos: the cards made again with `remake` (another list), else
// brought up to the loaded pages.
function renderGrid(total, { remake }) {
  view.total = total;
  if (remake) {
    forgetThumbnails();
    layOutStacks();
    placeCards({ remake: true });
  } else {
    refreshCards();
    placeCards();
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

// The cards made (those on screen and a few rows around), in list order.
export function cards() {
  return Array.from($("grid").children);
}

// Scrolls the grid so that the row at grid position `position` is in view.
function scrollToPosition(position) {
  const content = scroller();
  const grid = $("grid");
  const gridTop = grid.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
  const top = gridTop + Math.floor(position / shown.columns) * shown.rowHeight;
  const bottom = top + shown.rowHeight - GAP;
  if (top < content.scrollTop) content.scrollTop = top;
  else if (bottom > content.scrollTop + content.clientHeight) content.scrollTop = bottom - content.clientHeight;
}

// Makes the photo at list index `index` (clamped to the list; a frame folded into a closed stack
// passes to the next one shown) the current one, the only card reached by Tab; with `focus`,
// also scrolls it into view and focuses its card.
export function setCurrent(index, { focus = true } = {}) {
  if (!view.total) return;
  const step = index < view.current ? -1 : 1;
  let target = Math.max(0, Math.min(index, view.total - 1));
  while (isFolded(target) && target + step >= 0 && target + step < view.total) target += step;
  if (isFolded(target)) target = indexAt(positionOf(target));
  const before = shown.cards.get(view.current);
  if (before) before.tabIndex = -1;
  view.current = target;
  if (focus) {
    scrollToPosition(positionOf(target));
    placeCards();
  }
  const card = shown.cards.get(target);
  if (!card) return;
  card.tabIndex = 0;
  if (focus) card.focus({ preventScroll: true });
}

// How many cards the view shows from top to bottom, at least one row.
export function cardsPerScreen() {
  const rows = shown.rowHeight ? Math.max(1, Math.floor(scroller().clientHeight / shown.rowHeight)) : 1;
  return rows * shown.columns;
}

// How many cards a row of the grid holds at the current width.
export function columns() {
  return getComputedStyle($("grid")).gridTemplateColumns.split(" ").filter(Boolean).length || 1;
}

const CARD_WIDTH_KEY = "ombriel.card-width";

function showCardWidth(width) {
  $("grid").style.setProperty("--card-width", `${width}px`);
  schedulePlacing();
}

// Wires the card size control (the chosen size is remembered in this browser) and places the
// cards again as the grid scrolls or changes width.
export function setUpGrid() {
  const control = $("card-size");
  const kept = Number(localStorage.getItem(CARD_WIDTH_KEY));
  if (kept >= Number(control.min) && kept <= Number(control.max)) control.value = String(kept);
  showCardWidth(control.value);
  control.addEventListener("input", () => {
    showCardWidth(control.value);
    localStorage.setItem(CARD_WIDTH_KEY, control.value);
  });
  scroller().addEventListener("scroll", schedulePlacing, { passive: true });
  new ResizeObserver(schedulePlacing).observe($("grid"));
}
