// Thumbnails: fetched when their card comes near the view, a few at a time, kept as blob: URLs
// while the card stays within a few screens and its photo is unchanged. A card scrolled far
// away gives its image back, so a list of thousands holds only the images around the view.
import { apiImage } from "./api.js";
import { el } from "./dom.js";
import { fileName } from "./words.js";

const CONCURRENCY = 4;
const thumbnails = new Map(); // photo id -> { updated, url }
const queue = [];
let loading = 0;

const near = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      near.unobserve(entry.target);
      queue.push(entry.target);
    }
    pump();
  },
  { root: null, rootMargin: "300px" },
);

const far = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting && entry.target.isConnected && entry.target.querySelector(".thumb img")) {
        release(entry.target);
      }
    }
  },
  { root: null, rootMargin: "4000px" },
);

function pump() {
  while (loading < CONCURRENCY && queue.length) {
    const card = queue.shift();
    if (!card.isConnected) continue;
    loading += 1;
    load(card).finally(() => {
      loading -= 1;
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

function release(card) {
  const cached = thumbnails.get(card.dataset.id);
  if (cached) URL.revokeObjectURL(cached.url);
  thumbnails.delete(card.dataset.id);
  card.querySelector(".thumb").replaceChildren(el("span", { class: "placeholder" }, "…"));
  near.observe(card);
}

// Fills `card` (a grid card with data-id, data-updated, data-path and a ".thumb" holder) with
// its thumbnail once it comes near the view, and empties it again when it goes far away.
export function watchThumbnail(card) {
  near.observe(card);
  far.observe(card);
}

// Stops watching `card`, which leaves the grid (its photo's thumbnail stays for the card that
// replaces it).
export function unwatchThumbnail(card) {
  near.unobserve(card);
  far.unobserve(card);
}

// For a list made afresh: forgets the work queued for the cards it replaced and drops the
// thumbnails of photos whose id is not in `keep`.
export function forgetThumbnails(keep) {
  queue.length = 0;
  for (const [id, cached] of thumbnails) {
    if (!keep.has(id)) {
      URL.revokeObjectURL(cached.url);
      thumbnails.delete(id);
    }
  }
}

// The blob: URL of the photo's thumbnail if it has been fetched, or "". It stays valid while
// the photo's card is near the view.
export function cachedThumbnail(id) {
  const cached = thumbnails.get(id);
  return cached ? cached.url : "";
}
