// The workbench: one page over the companion's local API.
//
// The session token arrives in the address fragment and goes, as "X-Ombriel-Session", with every
// "/api/" request; it never leaves this tab. Images need that header too, so the page fetches
// them itself and shows them through blob: URLs (the page's security policy allows nothing else).
"use strict";

// ---------------------------------------------------------------------------------------------
// Local API

const token = location.hash.slice(1);

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function send(path, body) {
  const init = { headers: { "X-Ombriel-Session": token }, cache: "no-store" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError("The companion is not answering. Start it again from its launcher.", 0);
  }
  if (!response.ok) {
    let message = `The companion answered with status ${response.status}.`;
    try {
      const answer = await response.json();
      if (answer && typeof answer.error === "string") message = answer.error;
    } catch {
      // Not a JSON answer: keep the generic message.
    }
    throw new ApiError(message, response.status);
  }
  return response;
}

// GET (no body) or POST (body) of a JSON answer.
async function api(path, body) {
  return (await send(path, body)).json();
}

async function apiImage(path) {
  return URL.createObjectURL(await (await send(path)).blob());
}

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== "" && value !== undefined && value !== null) search.set(key, String(value));
  }
  return search.toString();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children.filter((child) => child !== null && child !== undefined));
  return node;
}

const FOCUS_WORDS = {
  sharp: "Sharp",
  slightly_soft: "Slightly soft",
  missed_focus: "Missed focus",
  uncertain: "Uncertain",
};
const STATUS_WORDS = {
  ready: "Ready",
  queued: "Queued",
  working: "In review",
  paused: "Paused",
  complete: "Reviewed",
  error: "Error",
  unsupported: "Unsupported",
};
const STATUS_ORDER = Object.keys(STATUS_WORDS);

function words(value) {
  return String(value || "").replaceAll("_", " ");
}

function fileName(path) {
  return String(path || "").split("/").pop();
}

function formatBytes(bytes) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${unit ? value.toFixed(value < 10 ? 1 : 0) : value} ${units[unit]}`;
}

function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text || "";
  const seconds = (Date.now() - date.getTime()) / 1000;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return date.toLocaleString();
}

function isTyping(target) {
  return target instanceof HTMLElement && target.closest("input, textarea, select") !== null;
}

// ---------------------------------------------------------------------------------------------
// Notices: every failure the API reports is shown here in its own words; the page stays usable.

// `source` names what the notice is about, so that a later success there can take it away.
let noticeTimer = 0;

function notify(message, kind = "error", source = "") {
  $("notice-text").textContent = message;
  $("notice").classList.toggle("info", kind === "info");
  $("notice").dataset.source = source;
  $("notice").hidden = false;
  // Good news fades by itself; errors stay until dismissed or put right.
  clearTimeout(noticeTimer);
  if (kind === "info") noticeTimer = setTimeout(clearNotice, 8000);
}

function clearNotice() {
  $("notice").hidden = true;
}

function report(error, source = "") {
  notify(error instanceof Error ? error.message : String(error), "error", source);
}

// ---------------------------------------------------------------------------------------------
// Application state and panels. Every panel registers an update function that receives the
// state answered by "/api/state" each time it is read; the account and review panels mount
// their sections into #extra-panels and register the same way.

const panels = [];
let lastState = null;

function addPanel(update) {
  panels.push(update);
  if (lastState) update(lastState);
}

async function refreshState() {
  try {
    const state = await api("/api/state");
    lastState = state;
    $("connection").textContent = state.workspace ? `Library: ${state.workspace}` : "";
    $("connection").title = state.workspace || "";
    $("connection").classList.remove("offline");
    for (const update of panels) update(state);
  } catch (error) {
    $("connection").textContent = error.message;
    $("connection").classList.add("offline");
  }
}

// ---------------------------------------------------------------------------------------------
// Photo list: what the grid shows and how it was asked for.

const view = {
  library: "",
  status: "",
  text: "",
  focus: "",
  top: false,
  offset: 0,
  limit: 60,
  total: 0,
  photos: [],
  current: 0,
  filtered: false,
};

let listRequest = 0;

async function loadPhotos({ keepCurrent = false } = {}) {
  const request = ++listRequest;
  const params = {
    library: view.library,
    status: view.status,
    text: view.text,
    focus: view.focus,
    quality: view.top ? "top" : "",
    offset: view.offset,
    limit: view.limit,
  };
  try {
    const page = await api(`/api/photos?${query(params)}`);
    if (request !== listRequest) return;
    view.total = page.total;
    view.photos = page.photos;
    view.filtered = Boolean(view.text.trim() || view.focus || view.top);
    if ($("notice").dataset.source === "list") clearNotice();
    if (!keepCurrent) view.current = 0;
    view.current = Math.min(view.current, Math.max(0, view.photos.length - 1));
    renderGrid();
  } catch (error) {
    if (request !== listRequest) return;
    report(error, "list");
  }
}

// ---------------------------------------------------------------------------------------------
// Thumbnails: fetched when their card scrolls into view, a few at a time, kept as blob: URLs
// for as long as the photo is on the page and unchanged.

const thumbnails = new Map(); // photo id -> { updated, url }
const thumbQueue = [];
let thumbsLoading = 0;
const THUMB_CONCURRENCY = 4;

const thumbObserver = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      thumbObserver.unobserve(entry.target);
      thumbQueue.push(entry.target);
    }
    pumpThumbnails();
  },
  { root: null, rootMargin: "300px" },
);

function pumpThumbnails() {
  while (thumbsLoading < THUMB_CONCURRENCY && thumbQueue.length) {
    const card = thumbQueue.shift();
    if (!card.isConnected) continue;
    thumbsLoading += 1;
    loadThumbnail(card).finally(() => {
      thumbsLoading -= 1;
      pumpThumbnails();
    });
  }
}

async function loadThumbnail(card) {
  const { id, updated } = card.dataset;
  const holder = card.querySelector(".thumb");
  try {
    let cached = thumbnails.get(id);
    if (!cached || cached.updated !== updated) {
      if (cached) URL.revokeObjectURL(cached.url);
      cached = { updated, url: await apiImage(`/api/photo/${id}/thumbnail`) };
      thumbnails.set(id, cached);
    }
    if (!card.isConnected) return;
    holder.replaceChildren(el("img", { src: cached.url, alt: fileName(card.dataset.path), decoding: "async" }));
  } catch (error) {
    holder.replaceChildren(el("span", { class: "placeholder", title: error.message }, "No preview"));
  }
}

// Drops the thumbnails of photos no longer on the page.
function pruneThumbnails(keep) {
  for (const [id, cached] of thumbnails) {
    if (!keep.has(id)) {
      URL.revokeObjectURL(cached.url);
      thumbnails.delete(id);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Grid

function badgeFor(photo) {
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
  const card = el(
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
    el(
      "div",
      { class: "meta" },
      el("div", { class: "file" }, photo.edited ? el("span", { class: "edited", title: "Edited by you" }, "✎ ") : null, fileName(photo.relative_path)),
      view.filtered ? whyText(photo) : null,
    ),
  );
  return card;
}

function renderGrid() {
  const grid = $("grid");
  thumbQueue.length = 0;
  const cards = view.photos.map(cardFor);
  grid.replaceChildren(...cards);
  pruneThumbnails(new Set(view.photos.map((photo) => photo.id)));
  for (const card of cards) thumbObserver.observe(card);

  const library = lastState && (lastState.libraries || []).find((item) => item.id === view.library);
  $("results-title").textContent = library ? library.name : "All photos";
  const from = view.total ? view.offset + 1 : 0;
  const to = view.offset + view.photos.length;
  $("results-summary").textContent = view.total
    ? `${from}–${to} of ${view.total} photo${view.total === 1 ? "" : "s"}${view.filtered ? " matching" : ""}`
    : "";
  const empty = $("empty");
  empty.hidden = view.total > 0;
  empty.textContent = view.filtered
    ? "No photo matches this search. Searches look at saved captions, keywords, verdicts, reasons and file names."
    : lastState && (lastState.libraries || []).length
      ? "No photos here yet."
      : "Add a photo folder on the left to start.";

  const pages = Math.max(1, Math.ceil(view.total / view.limit));
  const page = Math.floor(view.offset / view.limit) + 1;
  $("page-info").textContent = `Page ${page} of ${pages}`;
  $("page-prev").disabled = view.offset === 0;
  $("page-next").disabled = view.offset + view.limit >= view.total;
  $("page-prev").parentElement.hidden = view.total <= view.limit;
}

function cards() {
  return Array.from($("grid").children);
}

function setCurrent(index, { focus = true } = {}) {
  const all = cards();
  if (!all.length) return;
  view.current = Math.max(0, Math.min(index, all.length - 1));
  all.forEach((card, i) => {
    card.tabIndex = i === view.current ? 0 : -1;
  });
  if (focus) {
    all[view.current].focus({ preventScroll: true });
    all[view.current].scrollIntoView({ block: "nearest" });
  }
}

function columns() {
  return getComputedStyle($("grid")).gridTemplateColumns.split(" ").filter(Boolean).length || 1;
}

function goToPage(offset) {
  view.offset = Math.max(0, offset);
  loadPhotos().then(() => {
    if ($("detail").hidden) setCurrent(0);
  });
}

// ---------------------------------------------------------------------------------------------
// Library sidebar and status counts

function libraryItem(id, name, reviewed, photos, selected, root) {
  const item = el(
    "li",
    { class: selected ? "selected" : "", title: root || "", dataset: { library: id } },
    el("span", { class: "name" }, name),
    el("span", { class: "count", title: `${reviewed} of ${photos} photos reviewed` }, `${reviewed}/${photos}`),
  );
  if (root) {
    const rescan = el("button", { type: "button", class: "quiet rescan", title: `Rescan ${root}`, ariaLabel: `Rescan ${name}` }, "↻");
    rescan.addEventListener("click", (event) => {
      event.stopPropagation();
      scanFolder(root);
    });
    item.append(rescan);
  }
  item.addEventListener("click", () => chooseLibrary(id));
  return item;
}

function chooseLibrary(id) {
  view.library = id;
  view.offset = 0;
  if (lastState) renderLibraries(lastState);
  loadPhotos();
}

function renderLibraries(state) {
  const libraries = state.libraries || [];
  const total = libraries.reduce((sum, library) => sum + (library.photos || 0), 0);
  const reviewed = libraries.reduce((sum, library) => sum + (library.reviewed || 0), 0);
  $("libraries").replaceChildren(
    libraryItem("", "All photos", reviewed, total, view.library === "", ""),
    ...libraries.map((library) =>
      libraryItem(library.id, library.name, library.reviewed, library.photos, view.library === library.id, library.root),
    ),
  );
}

function renderCounts(state) {
  const counts = state.counts || {};
  const items = [
    el("li", { class: view.status === "" ? "selected" : "", dataset: { status: "" } }, el("span", { class: "dot" }), "Any status"),
  ];
  for (const status of STATUS_ORDER) {
    if (!counts[status]) continue;
    items.push(
      el(
        "li",
        { class: view.status === status ? "selected" : "", dataset: { status } },
        el("span", { class: `dot ${status === "complete" ? "sharp" : status === "error" ? "missed_focus" : ""}` }),
        STATUS_WORDS[status],
        el("span", { class: "count" }, String(counts[status])),
      ),
    );
  }
  $("counts").replaceChildren(...items);
}

$("counts").addEventListener("click", (event) => {
  const item = event.target.closest("li");
  if (!item) return;
  view.status = item.dataset.status;
  view.offset = 0;
  if (lastState) renderCounts(lastState);
  loadPhotos();
});

// Reloads the grid when the catalog changed under it (a scan, reviews finishing).
let lastCounts = "";
addPanel((state) => {
  renderLibraries(state);
  renderCounts(state);
  const counts = JSON.stringify([state.counts, state.libraries]);
  if (lastCounts && counts !== lastCounts && $("detail").hidden) loadPhotos({ keepCurrent: true });
  lastCounts = counts;
});

// ---------------------------------------------------------------------------------------------
// Adding and rescanning folders, with the hashing progress

let scanning = false;

// `progress` is the answer of "/api/scan-progress": photos and bytes found, and how many of
// each have been hashed.
function showProgress(progress) {
  const bar = $("scan-bar");
  const text = $("scan-text");
  if (!progress || !progress.running || !progress.photos) {
    bar.style.width = "4%";
    text.textContent = "Listing photos…";
    return;
  }
  const fraction = progress.bytes ? progress.bytes_hashed / progress.bytes : progress.photos_hashed / progress.photos;
  bar.style.width = `${Math.max(4, Math.round(fraction * 100))}%`;
  text.textContent =
    `Checking ${progress.photos_hashed} of ${progress.photos} photos · ` +
    `${formatBytes(progress.bytes_hashed)} of ${formatBytes(progress.bytes)}`;
}

async function scanFolder(path) {
  if (scanning) return;
  const folder = String(path || "").trim();
  if (!folder) {
    notify("Choose a folder first.");
    $("folder-path").focus();
    return;
  }
  scanning = true;
  clearNotice();
  $("folder-add").disabled = true;
  $("scan").hidden = false;
  showProgress(null);
  let polling = true;
  const poll = async () => {
    while (polling) {
      try {
        const progress = await api("/api/scan-progress");
        if (polling) showProgress(progress);
      } catch {
        // Progress is a courtesy; the scan's own answer tells how it ended.
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  };
  poll();
  try {
    const summary = await api("/api/folder", { path: folder });
    notify(
      `${summary.name}: ${summary.photos} photo${summary.photos === 1 ? "" : "s"} found, ${summary.new} new, ${summary.changed} changed.`,
      "info",
    );
    $("folder-path").value = "";
    view.library = summary.id;
    view.offset = 0;
    view.status = "";
  } catch (error) {
    report(error);
  } finally {
    polling = false;
    scanning = false;
    $("folder-add").disabled = false;
    $("scan").hidden = true;
    await refreshState();
    await Promise.all([loadPhotos(), loadEvents()]);
  }
}

$("folder-form").addEventListener("submit", (event) => {
  event.preventDefault();
  scanFolder($("folder-path").value);
});

// ---------------------------------------------------------------------------------------------
// Search

let searchTimer = 0;

function searchChanged() {
  view.text = $("search-text").value;
  view.focus = $("search-focus").value;
  view.top = $("search-top").checked;
  view.offset = 0;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(loadPhotos, 200);
}

$("search").addEventListener("submit", (event) => {
  event.preventDefault();
  clearTimeout(searchTimer);
  searchChanged();
  clearTimeout(searchTimer);
  loadPhotos().then(() => setCurrent(0));
});
$("search-text").addEventListener("input", searchChanged);
$("search-focus").addEventListener("change", searchChanged);
$("search-top").addEventListener("change", searchChanged);

// ---------------------------------------------------------------------------------------------
// Detail view and the user's correction

let detailPhoto = null;
let detailUrl = "";
let detailRequest = 0;

function fact(term, value) {
  if (value === null || value === undefined || value === "") return [];
  return [el("dt", {}, term), el("dd", {}, value)];
}

function chips(list) {
  const items = Array.isArray(list) ? list : [];
  if (!items.length) return "";
  return el("div", { class: "chips" }, ...items.map((item) => el("span", { class: "chip" }, String(item))));
}

function renderDetail(photo) {
  detailPhoto = photo;
  const listed = view.photos[view.current];
  const why = view.filtered && listed && listed.id === photo.id ? listed.why_matched || [] : [];
  const effective = photo.effective || {};
  const result = photo.result || {};
  const initial = photo.initial_result || {};
  $("detail-title").textContent = fileName(photo.relative_path);
  $("detail-path").textContent = photo.root ? `${photo.root}/${photo.relative_path}` : photo.relative_path;

  const verdict = [badgeFor(photo)];
  if (photo.edited && result.focus && result.focus !== effective.focus) {
    verdict.push(el("span", { class: "subtle" }, `edited by you · the review said ${words(result.focus)}`));
  } else if (photo.edited) {
    verdict.push(el("span", { class: "subtle" }, "edited by you"));
  }
  if (photo.top_quality) verdict.push(el("span", { class: "edited" }, "★ Top quality"));
  $("detail-verdict").replaceChildren(...verdict);

  const quality = result.quality && typeof result.quality === "object" ? result.quality : null;
  const subjects = Array.isArray(result.subjects)
    ? result.subjects.map((entry) => (entry && typeof entry === "object" ? entry.label : entry)).filter(Boolean)
    : [];
  $("detail-facts").replaceChildren(
    ...fact("Matched", why.join(" · ")),
    ...fact("Status", STATUS_WORDS[photo.status] || photo.status),
    ...fact("Reason", result.reason),
    ...fact("Blur", words(result.blur_type)),
    ...fact("Caption", effective.description),
    ...fact("Keywords", chips(effective.keywords)),
    ...fact("Subjects", chips(subjects)),
    ...fact("Quality", quality ? [quality.score, quality.reason].filter((part) => part !== undefined && part !== null && part !== "").join(" — ") : ""),
    ...fact("Review note", result.review_reason),
    ...fact("First pass", initial.focus && initial.focus !== result.focus ? words(initial.focus) : ""),
    ...fact("Format", [photo.format, photo.paired ? "paired" : ""].filter(Boolean).join(" · ")),
    ...fact("Files", Array.isArray(photo.source_paths) && photo.source_paths.length > 1 ? photo.source_paths.join(", ") : ""),
    ...fact("Problem", photo.error),
  );

  const reviewed = photo.status === "complete";
  for (const field of ["edit-focus", "edit-caption", "edit-keywords", "edit-save"]) $(field).disabled = !reviewed;
  $("edit-focus").value = FOCUS_WORDS[effective.focus] ? effective.focus : "uncertain";
  $("edit-caption").value = effective.description || "";
  $("edit-keywords").value = Array.isArray(effective.keywords) ? effective.keywords.join(", ") : "";
  $("edit-message").textContent = reviewed ? "" : "Review this photo before editing its suggestion.";
}

async function openDetail(index) {
  const photo = view.photos[index];
  if (!photo) return;
  setCurrent(index, { focus: false });
  const request = ++detailRequest;
  $("detail").hidden = false;
  $("detail-close").focus();
  renderDetail(photo);
  const cached = thumbnails.get(photo.id);
  $("detail-preview").src = cached ? cached.url : "";
  $("detail-image-note").textContent = "Loading preview…";
  try {
    const [detail, url] = await Promise.all([
      api(`/api/photo/${photo.id}`),
      apiImage(`/api/photo/${photo.id}/preview`).catch((error) => error),
    ]);
    if (request !== detailRequest) {
      if (typeof url === "string") URL.revokeObjectURL(url);
      return;
    }
    renderDetail(detail);
    if (detailUrl) URL.revokeObjectURL(detailUrl);
    detailUrl = "";
    if (typeof url === "string") {
      detailUrl = url;
      $("detail-preview").src = url;
      $("detail-image-note").textContent = "";
    } else {
      $("detail-image-note").textContent = url.message;
    }
  } catch (error) {
    if (request === detailRequest) $("detail-image-note").textContent = error.message;
  }
}

function closeDetail() {
  if ($("detail").hidden) return;
  detailRequest += 1;
  $("detail").hidden = true;
  $("detail-preview").removeAttribute("src");
  if (detailUrl) URL.revokeObjectURL(detailUrl);
  detailUrl = "";
  detailPhoto = null;
  setCurrent(view.current);
}

function stepDetail(delta) {
  const next = view.current + delta;
  if (next >= 0 && next < view.photos.length) openDetail(next);
}

$("detail-close").addEventListener("click", closeDetail);

$("edit-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  if (!detailPhoto) return;
  const keywords = $("edit-keywords").value.split(",").map((word) => word.trim()).filter(Boolean);
  $("edit-save").disabled = true;
  $("edit-message").textContent = "Saving…";
  try {
    const saved = await api("/api/edit", {
      id: detailPhoto.id,
      focus: $("edit-focus").value,
      description: $("edit-caption").value,
      keywords,
    });
    // The edit answer never claims the shortlist; keep what the list knew.
    const index = view.photos.findIndex((photo) => photo.id === saved.id);
    if (index >= 0) {
      const listed = view.photos[index];
      saved.top_quality = listed.top_quality;
      view.photos[index] = Object.assign({}, listed, saved);
      const card = cards()[index];
      if (card) {
        const replacement = cardFor(view.photos[index], index);
        card.replaceWith(replacement);
        thumbObserver.observe(replacement);
      }
    }
    renderDetail(saved);
    $("edit-message").textContent = "Saved.";
    loadEvents();
  } catch (error) {
    $("edit-message").textContent = error.message;
  } finally {
    $("edit-save").disabled = !(detailPhoto && detailPhoto.status === "complete");
  }
});

// ---------------------------------------------------------------------------------------------
// Recent events

function eventText(event) {
  const detail = event.detail || {};
  switch (event.kind) {
    case "scan":
      return `Scanned ${detail.total} photo${detail.total === 1 ? "" : "s"}: ${detail.new} new, ${detail.changed} changed`;
    case "review_complete":
      return "Review finished";
    case "review_error":
      return `Review failed: ${detail.error || ""}`;
    case "export_complete":
      return `Exported ${detail.photos} photos`;
    case "results_imported":
      return `Imported ${detail.imported} results, skipped ${detail.skipped}`;
    case "perfect_shots_ranked":
      return `Top quality shortlist: ${detail.selected} selected`;
    default:
      return words(event.kind).replace(/^./, (first) => first.toUpperCase());
  }
}

async function loadEvents() {
  try {
    const answer = await api("/api/events");
    $("events").replaceChildren(
      ...(answer.events || []).map((event) =>
        el("li", { title: JSON.stringify(event.detail || {}) }, el("time", { dateTime: event.created }, formatTime(event.created)), eventText(event)),
      ),
    );
    if (!(answer.events || []).length) $("events").replaceChildren(el("li", { class: "subtle" }, "Nothing yet."));
  } catch (error) {
    $("events").replaceChildren(el("li", { class: "subtle" }, error.message));
  }
}

// ---------------------------------------------------------------------------------------------
// Account: connect this computer by device pairing (the user confirms a code on the service's
// own page), show the account and its credits, disconnect. The pairing view stays until the
// pairing ends; the companion keeps the device codes, the page sees only the user code.

const pairing = { answer: null, timer: null, fetchedAccount: false };

$("extra-panels").append(
  el("section", { class: "panel", id: "account-panel", "aria-labelledby": "account-title" },
    el("h2", { id: "account-title" }, "Account"),
    el("div", { id: "account-body", "aria-live": "polite" })),
);

function showAccount(state) {
  if (pairing.answer) return;
  const account = state.account || {};
  if (!state.connected) {
    pairing.fetchedAccount = false;
    $("account-body").replaceChildren(
      el("p", { class: "subtle" }, "Connect your account to review photos."),
      el("button", { id: "account-connect", type: "button", onclick: startPairing }, "Connect account"),
    );
    return;
  }
  // Connected from a stored token: the state holds no account until one is fetched.
  if (!("email" in account) && !pairing.fetchedAccount) {
    pairing.fetchedAccount = true;
    api("/api/account").then(refreshState, report);
  }
  const credits = "credits" in account ? `${account.credits} credits` : "";
  $("account-body").replaceChildren(
    el("p", { id: "account-email" }, account.email || "Connected"),
    el("p", { id: "account-credits", class: "subtle" }, [credits, account.plan_name].filter(Boolean).join(" · ")),
    el("p", { class: "subtle" },
      state.credential_store === "system" ? "Remembered on this computer." : "Connected for this session only."),
    el("button", { id: "account-disconnect", type: "button", class: "quiet", onclick: disconnectAccount }, "Disconnect"),
  );
}

async function startPairing() {
  try {
    const answer = await api("/api/account/pair", {});
    pairing.answer = answer;
    $("account-body").replaceChildren(
      el("p", { class: "subtle" }, "Confirm this code on the connection page:"),
      el("p", { id: "account-code", class: "pair-code" }, String(answer.user_code)),
      el("p", {}, el("a", { id: "account-link", href: answer.verification_url, target: "_blank", rel: "noopener" },
        "Open the connection page")),
      el("p", { id: "account-waiting", class: "subtle" }, "Waiting for your confirmation…"),
      el("button", { type: "button", class: "quiet", onclick: stopPairing }, "Cancel"),
    );
    schedulePoll();
  } catch (error) {
    report(error);
  }
}

// Polls at the pace the service asked for (within 1 to 60 seconds).
function schedulePoll() {
  const seconds = Math.min(Math.max(Number(pairing.answer.interval) || 5, 1), 60);
  pairing.timer = setTimeout(pollPairing, seconds * 1000);
}

function stopPairing() {
  clearTimeout(pairing.timer);
  pairing.answer = null;
  pairing.timer = null;
  if (lastState) showAccount(lastState);
}

async function pollPairing() {
  if (!pairing.answer) return;
  try {
    const answer = await api("/api/account/poll", {});
    if (answer.pending) {
      schedulePoll();
      return;
    }
    stopPairing();
    notify("Your account is connected.", "info");
    await refreshState();
  } catch (error) {
    report(error);
    // An expired code needs a new pairing; anything else (the service unreachable) may pass.
    if (error.status === 400) stopPairing();
    else schedulePoll();
  }
}

async function disconnectAccount() {
  try {
    await api("/api/account/disconnect", {});
    await refreshState();
  } catch (error) {
    report(error);
  }
}

addPanel(showAccount);

// ---------------------------------------------------------------------------------------------
// Review queue: choose the review speed, get the exact credit total for the chosen photos
// (shift-click or Ctrl/⌘-click cards to pick them; otherwise the photos of the current view),
// start that quote, then watch, pause, resume or cancel the queue. Verdicts reach the grid
// through the state's counts (the grid reloads when they change).

const review = { quote: null, picked: new Set(), anchor: null, busy: false };
const SPEED_WORDS = { standard: "Standard", turbo: "Turbo" };
const STAGE_WORDS = { first: "first look", locate: "locating the subject", assess: "closer look" };

$("extra-panels").append(
  el("section", { class: "panel", id: "review-panel", "aria-labelledby": "review-title" },
    el("h2", { id: "review-title" }, "Review"),
    el("div", { class: "row" },
      el("label", { for: "review-speed", class: "subtle" }, "Speed"),
      el("select", { id: "review-speed" },
        el("option", { value: "standard" }, "Standard"),
        el("option", { value: "turbo" }, "Turbo"))),
    el("p", { id: "review-scope", class: "subtle" }),
    el("div", { class: "row" },
      el("button", { id: "review-quote", type: "button" }, "Get credit total"),
      el("button", { id: "review-clear", type: "button", class: "quiet", hidden: true }, "Clear picks")),
    el("div", { id: "review-offer", "aria-live": "polite" }),
    el("div", { id: "review-queue", "aria-live": "polite" })),
);

function creditText(units) {
  const whole = Math.floor(units / 2);
  return `${whole}${units % 2 ? ".5" : ""} credit${units === 2 ? "" : "s"}`;
}

// What the next quote covers: the picked photos, or every photo of the current view.
function reviewSelection() {
  if (review.picked.size) return { ids: Array.from(review.picked) };
  return {
    filter: {
      library: view.library,
      status: view.status,
      text: view.text,
      focus: view.focus,
      quality: view.top ? "top" : "",
    },
  };
}

function showScope() {
  const picked = review.picked.size;
  $("review-scope").textContent = picked
    ? `${picked} picked photo${picked === 1 ? "" : "s"}`
    : "All photos in this view (shift-click to pick some)";
  $("review-clear").hidden = picked === 0;
  for (const card of cards()) card.classList.toggle("picked", review.picked.has(card.dataset.id));
}

function dropQuote() {
  review.quote = null;
  $("review-offer").replaceChildren();
}

async function getQuote() {
  dropQuote();
  $("review-quote").disabled = true;
  try {
    const quote = await api("/api/queue/quote", {
      processing_mode: $("review-speed").value,
      ...reviewSelection(),
    });
    review.quote = quote;
    const parts = [`${quote.photos} photo${quote.photos === 1 ? "" : "s"}`];
    if (quote.resumed_photos) parts.push(`${quote.resumed_photos} resumed at their saved price`);
    if (quote.skipped) parts.push(`${quote.skipped} skipped (already reviewed or in the queue)`);
    const start = el("button", { id: "review-start", type: "button", disabled: quote.photos === 0 }, "Start review");
    start.addEventListener("click", startQuote);
    $("review-offer").replaceChildren(
      el("p", { id: "review-total", class: "total" }, creditText(quote.credit_units)),
      el("p", { class: "subtle" }, `${parts.join(" · ")}. Balance: ${quote.balance_credits} credits.`),
      el("div", { class: "row" }, start,
        el("button", { type: "button", class: "quiet", onclick: dropQuote }, "Cancel")),
    );
  } catch (error) {
    report(error);
  } finally {
    $("review-quote").disabled = false;
  }
}

// A start that fails keeps the offer: the companion keeps the quote too, and says so when it
// has expired.
async function startQuote() {
  if (!review.quote) return;
  $("review-start").disabled = true;
  try {
    const started = await api("/api/queue", { quote_id: review.quote.quote_id });
    dropQuote();
    notify(started.message, "info");
    review.picked.clear();
    showScope();
  } catch (error) {
    report(error);
    if ($("review-start")) $("review-start").disabled = false;
  }
  refreshState();
}

async function queueAction(path) {
  try {
    const answer = await api(path, {});
    if (answer.message) notify(answer.message, "info");
  } catch (error) {
    report(error);
  }
  refreshState();
}

function showQueue(state) {
  const queue = state.queue || {};
  const counts = state.counts || {};
  const waiting = (counts.queued || 0) + (counts.working || 0);
  const items = (queue.active || []).map((item) =>
    el("li", { title: item.name }, el("span", { class: "file" }, fileName(item.name)), " — ",
      STAGE_WORDS[item.stage] || item.stage, ` (${SPEED_WORDS[item.processing_mode] || item.processing_mode})`));
  const buttons = [];
  if (queue.running) {
    buttons.push(el("button", { id: "review-pause", type: "button", onclick: () => queueAction("/api/pause") }, "Pause"));
  } else if (counts.queued) {
    buttons.push(el("button", { id: "review-resume", type: "button", onclick: () => queueAction("/api/resume") }, "Resume"));
  }
  if (counts.queued || queue.running) {
    buttons.push(el("button", { id: "review-cancel", type: "button", class: "quiet", onclick: () => queueAction("/api/cancel") }, "Cancel queue"));
  }
  const parts = [
    el("p", { id: "review-status", class: "subtle" },
      queue.running ? `Reviewing · ${waiting} waiting` : waiting ? `Paused · ${waiting} waiting` : "The queue is empty."),
    items.length ? el("ul", { id: "review-active", class: "active" }, ...items) : null,
    queue.error ? el("p", { id: "review-error", class: "error" }, queue.error) : null,
    buttons.length ? el("div", { class: "row" }, ...buttons) : null,
  ];
  // replaceChildren would show a left-out part as the text "null".
  $("review-queue").replaceChildren(...parts.filter(Boolean));
  $("review-quote").disabled = !state.connected;
  $("review-quote").title = state.connected ? "" : "Connect your account first.";
}

addPanel(showQueue);
$("review-quote").addEventListener("click", getQuote);
$("review-speed").addEventListener("change", dropQuote);
$("review-clear").addEventListener("click", () => {
  review.picked.clear();
  dropQuote();
  showScope();
});

// Shift-click picks a range from the last picked card, Ctrl/⌘-click picks or unpicks one; a
// plain click still opens the photo. Runs before the grid's own click handler.
$("grid").addEventListener(
  "click",
  (event) => {
    if (!(event.shiftKey || event.ctrlKey || event.metaKey)) return;
    const card = event.target.closest(".card");
    if (!card) return;
    event.preventDefault();
    event.stopPropagation();
    const index = Number(card.dataset.index);
    if (event.shiftKey && review.anchor !== null) {
      const [from, to] = [Math.min(review.anchor, index), Math.max(review.anchor, index)];
      for (const photo of view.photos.slice(from, to + 1)) review.picked.add(photo.id);
    } else if (review.picked.has(card.dataset.id)) {
      review.picked.delete(card.dataset.id);
    } else {
      review.picked.add(card.dataset.id);
    }
    review.anchor = index;
    dropQuote();
    showScope();
  },
  { capture: true },
);
// Re-rendered cards keep their picked look.
new MutationObserver(showScope).observe($("grid"), { childList: true });
showScope();

// ---------------------------------------------------------------------------------------------
// Pointer and keyboard

$("grid").addEventListener("click", (event) => {
  const card = event.target.closest(".card");
  if (card) openDetail(Number(card.dataset.index));
});

$("page-prev").addEventListener("click", () => goToPage(view.offset - view.limit));
$("page-next").addEventListener("click", () => goToPage(view.offset + view.limit));
$("notice-close").addEventListener("click", clearNotice);

document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (!$("detail").hidden) {
    if (event.key === "Escape") {
      event.preventDefault();
      closeDetail();
    } else if (!isTyping(event.target) && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
      event.preventDefault();
      stepDetail(event.key === "ArrowLeft" ? -1 : 1);
    }
    return;
  }
  if (event.key === "/" && !isTyping(event.target)) {
    event.preventDefault();
    $("search-text").focus();
    return;
  }
  if (event.target instanceof HTMLElement && event.target.closest("button")) return;
  if (isTyping(event.target)) {
    if (event.key === "ArrowDown" && event.target === $("search-text") && view.photos.length) {
      event.preventDefault();
      setCurrent(0);
    }
    return;
  }
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns(), ArrowDown: columns() };
  if (event.key in moves) {
    event.preventDefault();
    setCurrent(view.current + moves[event.key]);
  } else if (event.key === "Home" || event.key === "End") {
    event.preventDefault();
    setCurrent(event.key === "Home" ? 0 : view.photos.length - 1);
  } else if (event.key === "PageDown" && view.offset + view.limit < view.total) {
    event.preventDefault();
    goToPage(view.offset + view.limit);
  } else if (event.key === "PageUp" && view.offset > 0) {
    event.preventDefault();
    goToPage(view.offset - view.limit);
  } else if (event.key === "Enter" && view.photos.length) {
    event.preventDefault();
    openDetail(view.current);
  } else if (event.key === "Escape") {
    clearNotice();
  }
});

$("grid").addEventListener("focusin", (event) => {
  const card = event.target.closest(".card");
  if (card) setCurrent(Number(card.dataset.index), { focus: false });
});

// ---------------------------------------------------------------------------------------------
// Start

async function start() {
  if (!token) {
    $("connection").textContent = "Open the companion from its launcher to connect this browser tab.";
    $("connection").classList.add("offline");
  }
  await refreshState();
  await Promise.all([loadPhotos(), loadEvents()]);
  setInterval(() => {
    if (document.visibilityState === "visible" && !scanning) refreshState();
  }, 4000);
  setInterval(() => {
    if (document.visibilityState === "visible") loadEvents();
  }, 15000);
}

start();
