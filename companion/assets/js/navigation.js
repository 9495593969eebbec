// Pointer and keyboard: a click opens a photo; the arrows, Home and End move the current card,
// PageUp and PageDown move it by a screenful, Enter opens, Escape closes, "/" goes to the search
// box. With a photo open, the left and right arrows step through the whole list (unless it is
// zoomed in, when they pan). Compared frames have keys of their own.
import { isCompareOpen } from "./compare.js";
import { closeDetail, isDetailOpen, openDetail, stepDetail } from "./detail.js";
import { $, isTyping } from "./dom.js";
import { cardsPerScreen, columns, currentIndex, photoCount, setCurrent } from "./grid.js";
import { isZoomed } from "./loupe.js";
import { clearNotice } from "./notice.js";

function onKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey || isCompareOpen()) return;
  if (isDetailOpen()) {
    if (event.key === "Escape") {
      event.preventDefault();
      closeDetail();
    } else if (!isTyping(event.target) && !isZoomed() && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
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
    if (event.key === "ArrowDown" && event.target === $("search-text") && photoCount()) {
      event.preventDefault();
      setCurrent(0);
    }
    return;
  }
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns(), ArrowDown: columns() };
  if (event.key in moves) {
    event.preventDefault();
    setCurrent(currentIndex() + moves[event.key]);
  } else if (event.key === "Home" || event.key === "End") {
    event.preventDefault();
    setCurrent(event.key === "Home" ? 0 : photoCount() - 1);
  } else if (event.key === "PageDown" || event.key === "PageUp") {
    event.preventDefault();
    setCurrent(currentIndex() + (event.key === "PageDown" ? 1 : -1) * cardsPerScreen());
  } else if (event.key === "Enter" && photoCount()) {
    event.preventDefault();
    openDetail(currentIndex());
  } else if (event.key === "Escape") {
    clearNotice();
  }
}

// Listens to the grid, the notice's close button and the keyboard.
export function setUpNavigation() {
  $("grid").addEventListener("click", (event) => {
    const card = event.target.closest(".card");
    if (card) openDetail(Number(card.dataset.index));
  });
  $("notice-close").addEventListener("click", clearNotice);
  document.addEventListener("keydown", onKey);
  $("grid").addEventListener("focusin", (event) => {
    const card = event.target.closest(".card");
    if (card) setCurrent(Number(card.dataset.index), { focus: false });
  });
}
