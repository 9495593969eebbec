// The sidebar's recent activity: the companion's latest events, in words. Events in a row of
// the same kind fold into one line that names their photos.
import { api } from "./api.js";
import { $, el } from "./dom.js";
import { fileName, formatTime, quantity, words } from "./words.js";

const NAMES_SHOWN = 3;

// "a.jpg", "a.jpg, b.jpg and c.jpg", "a.jpg, b.jpg, c.jpg and 27 more".
export function nameList(names) {
  if (names.length <= 1) return names.join("");
  if (names.length <= NAMES_SHOWN) return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `${names.slice(0, NAMES_SHOWN).join(", ")} and ${names.length - NAMES_SHOWN} more`;
}

// What a scan found gone, as "; 3 gone: a.jpg, b.jpg and c.jpg", or "" when nothing was.
export function vanishedText(detail) {
  if (!detail.vanished) return "";
  const paths = (detail.vanished_paths || []).map(fileName);
  const unnamed = detail.vanished - paths.length;
  const names = unnamed > 0 ? `${paths.join(", ")} and ${unnamed} more` : nameList(paths);
  return `; ${detail.vanished} gone: ${names}`;
}

function eventText(event) {
  const detail = event.detail || {};
  switch (event.kind) {
    case "scan":
      return `Scanned ${quantity(detail.total, "photo")}: ${detail.new} new, ${detail.changed} changed${vanishedText(detail)}`;
    case "review_complete":
      return "Review finished";
    case "review_error":
      return `Review failed${detail.error ? `: ${detail.error}` : ""}`;
    case "export_complete":
      return `Exported ${detail.photos} photos`;
    case "sidecars_written":
      return `Wrote sidecars beside ${quantity(detail.written, "photo")}`;
    case "sidecars_invalidated":
      return `Cleared verdicts from the sidecars of ${quantity(detail.photos, "changed photo")}`;
    case "results_imported":
      return `Imported ${detail.imported} results, skipped ${detail.skipped}`;
    case "perfect_shots_ranked":
      return `Top quality shortlist: ${detail.selected} selected`;
    default:
      return words(event.kind).replace(/^./, (first) => first.toUpperCase());
  }
}

// Neighbouring events of one kind about photos, newest first, as runs: [{event, names}].
function folded(events) {
  const runs = [];
  for (const event of events) {
    const last = runs[runs.length - 1];
    const name = event.relative_path ? fileName(event.relative_path) : "";
    if (last && name && last.names.length && last.event.kind === event.kind && eventText(last.event) === eventText(event)) {
      if (!last.names.includes(name)) last.names.push(name);
      last.count += 1;
    } else {
      runs.push({ event, names: name ? [name] : [], count: 1 });
    }
  }
  return runs;
}

function eventLine({ event, names, count }) {
  const text = names.length ? `${eventText(event)}: ${nameList(names)}` : eventText(event);
  return el("li", { title: JSON.stringify(event.detail || {}) },
    el("time", { dateTime: event.created }, formatTime(event.created)), text,
    count > 1 ? el("span", { class: "count" }, ` ×${count}`) : null);
}

// Reads the recent events and lists them; a failure is listed in their place. Never rejects.
export async function loadEvents() {
  try {
    const answer = await api("/api/events");
    $("events").replaceChildren(...folded(answer.events || []).map(eventLine));
    if (!(answer.events || []).length) $("events").replaceChildren(el("li", { class: "subtle" }, "Nothing yet."));
  } catch (error) {
    $("events").replaceChildren(el("li", { class: "subtle" }, error.message));
  }
}
