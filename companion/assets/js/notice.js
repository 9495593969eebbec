// The notice above the grid: every failure the API reports is shown here in its own words; the
// page stays usable.
import { $ } from "./dom.js";

let timer = 0;

// Shows `message`; `source` names what the notice is about, so that a later success there can
// take it away (clearNoticeAbout). Good news ("info") fades by itself; errors stay until
// dismissed or put right.
export function notify(message, kind = "error", source = "") {
  $("notice-text").textContent = message;
  $("notice").classList.toggle("info", kind === "info");
  $("notice").dataset.source = source;
  $("notice").hidden = false;
  clearTimeout(timer);
  if (kind === "info") timer = setTimeout(clearNotice, 8000);
}

export function clearNotice() {
  $("notice").hidden = true;
}

// Clears the notice if it is about `source`.
export function clearNoticeAbout(source) {
  if ($("notice").dataset.source === source) clearNotice();
}

// Shows a failure (an Error's message, or anything else as text) as an error notice.
export function report(error, source = "") {
  notify(error instanceof Error ? error.message : String(error), "error", source);
}
