// The sidebar's recent activity: the companion's latest events, in words.
import { api } from "./api.js";
import { $, el } from "./dom.js";
import { formatTime, quantity, words } from "./words.js";

function eventText(event) {
  const detail = event.detail || {};
  switch (event.kind) {
    case "scan":
      return `Scanned ${quantity(detail.total, "photo")}: ${detail.new} new, ${detail.changed} changed`;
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

// Reads the recent events and lists them; a failure is listed in their place. Never rejects.
export async function loadEvents() {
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
