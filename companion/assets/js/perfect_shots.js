// The Top quality panel: find Perfect Shots of the chosen library at a 5% or 10% cap, see why
// each pick was chosen, how much of its scene and burst it covers, and its alternatives (a click
// shows the pick and an alternative side by side); see when the saved shortlist went stale,
// clear it, and price a quality review of the photos that still lack a score.
import { api, apiImage, query } from "./api.js";
import { $, el } from "./dom.js";
import { listFilter, loadPhotos } from "./grid.js";
import { notify, report } from "./notice.js";
import { onState, refreshState } from "./state.js";
import { fileName, quantity } from "./words.js";

const shots = { library: "", seen: "", quote: null, images: [] };

function forgetImages() {
  for (const url of shots.images) URL.revokeObjectURL(url);
  shots.images = [];
}

async function thumbnail(id, label) {
  const holder = el("figure", { class: "compare-photo" }, el("figcaption", {}, label));
  try {
    const url = await apiImage(`/api/photo/${id}/thumbnail`);
    shots.images.push(url);
    holder.prepend(el("img", { src: url, alt: label }));
  } catch (error) {
    holder.prepend(el("span", { class: "placeholder" }, error.message));
  }
  return holder;
}

async function compare(pick, alternative) {
  forgetImages();
  const pickName = fileName(pick.source_identity.relative_path);
  const left = await thumbnail(pick.photo_id, `Pick: ${pickName} · ${pick.score}/100`);
  const right = await thumbnail(alternative.photo_id,
    `Alternative: ${fileName(alternative.relative_path)} · ${alternative.score}/100`);
  $("shots-compare").replaceChildren(left, right,
    el("button", { type: "button", class: "quiet", onclick: () => { forgetImages(); $("shots-compare").replaceChildren(); } }, "Close"));
}

function pickItem(pick) {
  const coverage = pick.coverage || {};
  const alternatives = (pick.alternatives || []).map((alternative) =>
    el("li", {},
      el("button", { type: "button", class: "link", onclick: () => compare(pick, alternative) },
        `${fileName(alternative.relative_path)} · ${alternative.score}/100`)));
  return el("li", { class: "shot", dataset: { id: pick.photo_id } },
    el("strong", {}, fileName(pick.source_identity.relative_path)), ` · ${pick.score}/100`,
    el("p", { class: "subtle" }, pick.reason),
    el("p", { class: "subtle" },
      `Scene: ${quantity(coverage.scene_eligible || 0, "eligible frame")}, ${coverage.scene_selected_before || 0} picked before. ` +
      `Burst: ${quantity(coverage.burst_eligible || 0, "eligible frame")}, ${coverage.burst_selected_before || 0} picked before.`),
    alternatives.length ? el("ul", { class: "alternatives", "aria-label": "Alternatives" }, ...alternatives) : null);
}

function showStatus(status, message = "") {
  const snapshot = status.snapshot || {};
  const parts = [];
  if (message) parts.push(el("p", { id: "shots-message" }, message));
  if (snapshot.exists && !snapshot.valid) {
    parts.push(el("p", { id: "shots-stale", class: "error" },
      "Stale: this library changed since the shortlist was made, so no photo counts as Top quality. Find Perfect Shots again."));
  } else if (snapshot.exists) {
    parts.push(el("p", { class: "subtle" }, `${quantity(snapshot.count, "Top quality photo")} at ${snapshot.percentage}%.`));
  }
  const coverage = snapshot.coverage || {};
  if (snapshot.exists && coverage.visual_groups_total !== undefined) {
    parts.push(el("p", { class: "subtle" },
      `${coverage.visual_groups_selected} of ${coverage.visual_groups_with_eligible} scenes and ` +
      `${coverage.file_sequences_selected} of ${coverage.file_sequences_with_eligible} bursts with eligible frames are covered.`));
  }
  if ((snapshot.picks || []).length) {
    parts.push(el("ol", { id: "shots-picks", class: "shots" }, ...snapshot.picks.map(pickItem)));
  }
  if (snapshot.exists) {
    parts.push(el("button", { id: "shots-clear", type: "button", class: "quiet", onclick: clearShots }, "Clear shortlist"));
  }
  if (status.missing_quality) {
    parts.push(el("p", { class: "subtle" }, `${quantity(status.missing_quality, "reviewed photo")} without a quality score.`),
      el("button", { id: "shots-missing", type: "button", class: "quiet", onclick: quoteMissing }, "Get credit total for their quality review"));
  }
  $("shots-status").replaceChildren(...parts);
}

async function loadStatus(message = "") {
  const library = listFilter().library;
  shots.library = library;
  $("shots-find").disabled = !library;
  if (!library) {
    $("shots-status").replaceChildren(el("p", { class: "subtle" }, "Choose a library to find its Perfect Shots."));
    return;
  }
  try {
    showStatus(await api(`/api/perfect-shots?${query({ library })}`), message);
  } catch (error) {
    report(error);
  }
}

async function findShots() {
  $("shots-find").disabled = true;
  try {
    const answer = await api("/api/perfect-shots/select", {
      library: shots.library, percentage: Number($("shots-percentage").value),
    });
    await loadStatus(answer.message);
    loadPhotos({ keepCurrent: true });
  } catch (error) {
    report(error);
  } finally {
    $("shots-find").disabled = !shots.library;
  }
}

async function clearShots() {
  try {
    const answer = await api("/api/perfect-shots/clear", { library: shots.library });
    notify(answer.message, "info");
    await loadStatus();
    loadPhotos({ keepCurrent: true });
  } catch (error) {
    report(error);
  }
}

async function quoteMissing() {
  try {
    const quote = await api("/api/queue/quote", { purpose: "missing_quality", library: shots.library });
    shots.quote = quote;
    $("shots-offer").replaceChildren(
      el("p", {}, `${quantity(quote.photos, "photo")} for ${quote.credit_units / 2} credits. Balance: ${quote.balance_credits} credits.`),
      el("button", { id: "shots-start", type: "button", onclick: startMissing }, "Start quality review"));
  } catch (error) {
    report(error);
  }
}

async function startMissing() {
  try {
    const started = await api("/api/perfect-shots/review-missing", { quote_id: shots.quote.quote_id });
    notify(started.message, "info");
  } catch (error) {
    report(error);
  }
  shots.quote = null;
  $("shots-offer").replaceChildren();
  refreshState();
}

// Mounts the panel and reloads its status when the chosen library or the library's counts
// change.
export function setUpPerfectShots() {
  $("extra-panels").append(
    el("section", { class: "panel", id: "shots-panel", "aria-labelledby": "shots-title" },
      el("h2", { id: "shots-title" }, "Top quality"),
      el("div", { class: "row" },
        el("label", { for: "shots-percentage", class: "subtle" }, "Cap"),
        el("select", { id: "shots-percentage" },
          el("option", { value: "5" }, "5%"),
          el("option", { value: "10" }, "10%")),
        el("button", { id: "shots-find", type: "button" }, "Find Perfect Shots")),
      el("div", { id: "shots-status", "aria-live": "polite" }),
      el("div", { id: "shots-offer", "aria-live": "polite" }),
      el("div", { id: "shots-compare", class: "compare" })),
  );
  $("shots-find").addEventListener("click", findShots);
  onState((state) => {
    const seen = `${listFilter().library}|${JSON.stringify(state.counts || {})}`;
    if (seen === shots.seen) return;
    shots.seen = seen;
    loadStatus();
  });
  loadStatus();
}
