// The line under the folder form telling how far the companion has got making thumbnails and
// previews after a scan, read from the state.
import { $ } from "./dom.js";
import { onState } from "./state.js";

function showPreparation(state) {
  const line = $("preparation");
  const progress = state.preparation;
  line.hidden = !progress || !progress.running;
  if (line.hidden) return;
  const count = `${progress.done} of ${progress.total}`;
  line.textContent = progress.paused
    ? `Thumbnails wait while the review prepares photos · ${count}`
    : `Preparing thumbnails and previews · ${count}`;
}

// Listens to the state.
export function setUpPreparation() {
  onState(showPreparation);
}
