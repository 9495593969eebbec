// The workbench: one page over the companion's local API. Sets up every panel, in the order the
// sidebar shows them and hears the state, then reads the state, the photos and the events, and
// keeps reading them while the page is in view.
import { setUpAccount } from "./account.js";
import { hasSession } from "./api.js";
import { setUpCompare } from "./compare.js";
import { setUpDetail } from "./detail.js";
import { $ } from "./dom.js";
import { loadEvents } from "./events.js";
import { loadPhotos, setUpGrid } from "./grid.js";
import { isScanning, setUpLibrary } from "./library.js";
import { setUpLoupe } from "./loupe.js";
import { setUpMarks } from "./marks.js";
import { setUpNavigation } from "./navigation.js";
import { setUpPerfectShots } from "./perfect_shots.js";
import { setUpPreparation } from "./preparation.js";
import { setUpOrganize } from "./organize.js";
import { setUpReview } from "./review.js";
import { setUpSearch } from "./search.js";
import { setUpSidecars } from "./sidecars.js";
import { refreshState } from "./state.js";
import { setUpTransfer } from "./transfer.js";

const STATE_EVERY_MS = 4000;
const EVENTS_EVERY_MS = 15000;

async function start() {
  if (!hasSession()) {
    $("connection").textContent = "Open the companion from its launcher to connect this browser tab.";
    $("connection").classList.add("offline");
  }
  await refreshState();
  await Promise.all([loadPhotos(), loadEvents()]);
  setInterval(() => {
    if (document.visibilityState === "visible" && !isScanning()) refreshState();
  }, STATE_EVERY_MS);
  setInterval(() => {
    if (document.visibilityState === "visible") loadEvents();
  }, EVENTS_EVERY_MS);
}

setUpGrid();
setUpLibrary();
setUpPreparation();
setUpSearch();
setUpDetail();
setUpLoupe();
setUpCompare();
setUpAccount();
setUpReview();
setUpPerfectShots();
setUpOrganize();
setUpTransfer();
setUpSidecars();
setUpNavigation();
setUpMarks();
start();
