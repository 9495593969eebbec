// Thumbnails: fetched when their card comes near the view, a few at a time, those on screen
// first, kept as blob: URLs while the photo has a card and is unchanged. The grid drops a
// photo's thumbnail when its card goes (it keeps cards only around the view), so a list of
// thousands holds a few screens of images.
import { apiImage } from "./api.js";
import { el } from "./dom.js";
import { fileName } from "./words.js";

const CONCURRENCY = 4;
const thumbnails = new Map(); // photo id -> { updated, url }
const queue = new Set();
const onScreen = new Set();
let loading = 0;
let loadingOnScreen = 0;

// An observer that keeps in `cards` those within `margin` of the view, then starts what it can.
function keeping(cards, margin) {
  return new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) cards.add(entry.target);
        else cards.delete(entry.target);
      }
      pump();
    },
    { root: document.querySelector(".content"), rootMargin: margin },
  );
}

// Cards are queued while near the view and leave the queue when they scroll away first. `seen`
// is made first, so that the cards `near` queues in the same frame are known to be on screen.
const seen = keeping(onScreen, "0px");
const near = keeping(queue, "300px");

// Starts the queued cards on screen; the others only once no card on screen waits or loads, so
// that the images the photographer looks at do not share the companion's processor with the
// ones they may scroll to.
function pump() {
  const shown = Array.from(queue).filter((card) => onScreen.has(card));
  const next = shown.length || loadingOnScreen ? shown : Array.from(queue);
  for (const card of next) {
    if (loading >= CONCURRENCY) return;
    queue.delete(card);
    if (!card.isConnected) continue;
    const counted = onScreen.has(card);
    unwatchThumbnail(card);
    loading += 1;
    if (counted) loadingOnScreen += 1;
    load(card).finally(() => {
      loading -= 1;
      if (counted) loadingOnScreen -= 1;
      pump();
    });
  }
}

async function load(card) {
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

// Fills `card` (a grid card with data-id, data-updated, data-path and a ".thumb" holder) with
// its thumbnail once it comes near the view.
export function watchThumbnail(card) {
  seen.observe(card);
  near.observe(card);
}

// Stops watching `card`, which leaves the grid.
export function unwatchThumbnail(card) {
  seen.unobserve(card);
  near.unobserve(card);
  onScreen.delete(card);
  queue.delete(card);
}

// Drops the thumbnail of photo `id` (its card is gone).
export function dropThumbnail(id) {
  const cached = thumbnails.get(id);
  if (cached) URL.revokeObjectURL(cached.url);
  thumbnails.delete(id);
}

// For a list made afresh: drops every thumbnail.
export function forgetThumbnails() {
  for (const id of Array.from(thumbnails.keys())) dropThumbnail(id);
}

// The blob: URL of the photo's thumbnail if it has been fetched, or "". It stays valid while
// the photo has a card in the grid.
export function cachedThumbnail(id) {
  const cached = thumbnails.get(id);
  return cached ? cached.url : "";
}
