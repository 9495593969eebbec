// The search box and its filters: typing narrows the grid after a short pause, Enter at once.
// Its stacking choice folds the bursts or scenes of the grid's page.
import { $ } from "./dom.js";
import { changeFilter, changeStacking, loadPhotos, setCurrent } from "./grid.js";

const PAUSE_MS = 200;
let timer = 0;

function searchChanged() {
  changeFilter({
    text: $("search-text").value,
    focus: $("search-focus").value,
    top: $("search-top").checked,
    flag: $("search-flag").value,
    rating: $("search-rating").value,
    sort: $("search-sort").value,
  });
  clearTimeout(timer);
  timer = setTimeout(loadPhotos, PAUSE_MS);
}

// Listens to the search form.
export function setUpSearch() {
  $("search").addEventListener("submit", (event) => {
    event.preventDefault();
    searchChanged();
    clearTimeout(timer);
    loadPhotos().then(() => setCurrent(0));
  });
  $("search-text").addEventListener("input", searchChanged);
  $("search-focus").addEventListener("change", searchChanged);
  $("search-top").addEventListener("change", searchChanged);
  $("search-flag").addEventListener("change", searchChanged);
  $("search-rating").addEventListener("change", searchChanged);
  $("search-sort").addEventListener("change", searchChanged);
  $("search-stack").addEventListener("change", () => changeStacking($("search-stack").value));
}
