// The review panel: choose the review speed, get the exact credit total for the chosen photos
// (shift-click or Ctrl/⌘-click cards to select them for review; otherwise the photos of the
// current view),
// start that quote, then watch, pause, resume or cancel the queue. Verdicts reach the grid
// through the state's catalog revision (the grid reloads when it moves).
import { api } from "./api.js";
import { $, el, showUnlessSame } from "./dom.js";
import { cards, listFilter, photosBetween } from "./grid.js";
import { notify, report } from "./notice.js";
import { onState, refreshState } from "./state.js";
import { fileName, quantity } from "./words.js";

const review = { quote: null, selected: new Set(), anchor: null };
const SPEED_WORDS = { standard: "Standard", turbo: "Turbo" };
const STAGE_WORDS = { first: "first look", locate: "locating the subject", assess: "closer look" };

// Credits are counted in half-credit units.
function creditText(units) {
  const whole = Math.floor(units / 2);
  return `${whole}${units % 2 ? ".5" : ""} credit${units === 2 ? "" : "s"}`;
}

// What the next quote covers: the photos selected for review, or every photo of the current
// view.
function reviewSelection() {
  if (review.selected.size) return { ids: Array.from(review.selected) };
  return { filter: listFilter() };
}

// The ids of the photos selected for review, in the order they were selected.
export function selectedForReview() {
  return Array.from(review.selected);
}

function showScope() {
  const selected = review.selected.size;
  $("review-scope").textContent = selected
    ? `${quantity(selected, "photo")} selected for review`
    : "All photos in this view (shift-click to select for review)";
  $("review-clear").hidden = selected === 0;
  for (const card of cards()) card.classList.toggle("for-review", review.selected.has(card.dataset.id));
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
    const parts = [quantity(quote.photos, "photo")];
    if (quote.resumed_photos) parts.push(`${quote.resumed_photos} resumed at their saved price`);
    if (quote.skipped) parts.push(`${quote.skipped} skipped (already reviewed or in the queue)`);
    // A start beyond the balance would run the queue dry part way and leave photos in error.
    const short = Number.isInteger(quote.balance_credit_units) && quote.credit_units > quote.balance_credit_units;
    const start = el("button", { id: "review-start", type: "button", disabled: quote.photos === 0 || short }, "Start review");
    start.addEventListener("click", startQuote);
    $("review-offer").replaceChildren(
      el("p", { id: "review-total", class: "total" }, creditText(quote.credit_units)),
      el("p", { class: "subtle" }, `${parts.join(" · ")}. Balance: ${quote.balance_credits} credits.`),
      short
        ? el("p", { id: "review-short", class: "error" },
          `This review needs ${creditText(quote.credit_units)} and the balance is ${creditText(quote.balance_credit_units)}. ` +
            "Add credits to your account, or select fewer photos for review and get a new total.")
        : null,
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
    review.selected.clear();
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
  const active = (queue.active || []).map((item) => [item.name, item.stage, item.processing_mode]);
  const key = JSON.stringify([queue.running, queue.error, counts.queued, waiting, active]);
  showUnlessSame($("review-queue"), key, () => {
    const items = active.map(([name, stage, mode]) =>
      el("li", { title: name }, el("span", { class: "file" }, fileName(name)), " — ",
        STAGE_WORDS[stage] || stage, ` (${SPEED_WORDS[mode] || mode})`));
    const buttons = [];
    if (queue.running) {
      buttons.push(el("button", { id: "review-pause", type: "button", onclick: () => queueAction("/api/pause") }, "Pause"));
    } else if (counts.queued) {
      buttons.push(el("button", { id: "review-resume", type: "button", onclick: () => queueAction("/api/resume") }, "Resume"));
    }
    if (counts.queued || queue.running) {
      buttons.push(el("button", { id: "review-cancel", type: "button", class: "quiet", onclick: () => queueAction("/api/cancel") }, "Cancel queue"));
    }
    return [
      el("p", { id: "review-status", class: "subtle" },
        queue.running ? `Reviewing · ${waiting} waiting` : waiting ? `Paused · ${waiting} waiting` : "The queue is empty."),
      items.length ? el("ul", { id: "review-active", class: "active" }, ...items) : null,
      queue.error ? el("p", { id: "review-error", class: "error" }, queue.error) : null,
      buttons.length ? el("div", { class: "row" }, ...buttons) : null,
    ];
  });
  $("review-quote").disabled = !state.connected;
  $("review-quote").title = state.connected ? "" : "Connect your account first.";
}

// Shift-click selects a range from the last selected card, Ctrl/⌘-click selects or deselects
// one; a plain click still opens the photo. Runs before the grid's own click handler.
function selectCard(event) {
  if (!(event.shiftKey || event.ctrlKey || event.metaKey)) return;
  const card = event.target.closest(".card");
  // A card still waiting for its photo has nothing to select.
  if (!card || !card.dataset.id) return;
  event.preventDefault();
  event.stopPropagation();
  const index = Number(card.dataset.index);
  if (event.shiftKey && review.anchor !== null) {
    const [from, to] = [Math.min(review.anchor, index), Math.max(review.anchor, index)];
    for (const photo of photosBetween(from, to)) review.selected.add(photo.id);
  } else if (review.selected.has(card.dataset.id)) {
    review.selected.delete(card.dataset.id);
  } else {
    review.selected.add(card.dataset.id);
  }
  review.anchor = index;
  dropQuote();
  showScope();
}

// Mounts the panel into the sidebar's extra panels, follows the state and listens for selections.
export function setUpReview() {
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
        el("button", { id: "review-clear", type: "button", class: "quiet", hidden: true }, "Clear selection")),
      el("div", { id: "review-offer", "aria-live": "polite" }),
      el("div", { id: "review-queue", "aria-live": "polite" })),
  );
  onState(showQueue);
  $("review-quote").addEventListener("click", getQuote);
  $("review-speed").addEventListener("change", dropQuote);
  $("review-clear").addEventListener("click", () => {
    review.selected.clear();
    dropQuote();
    showScope();
  });
  $("grid").addEventListener("click", selectCard, { capture: true });
  // Re-rendered cards keep their selected look.
  new MutationObserver(showScope).observe($("grid"), { childList: true });
  showScope();
}
