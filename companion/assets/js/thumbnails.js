// Thumbnails: fetched when their card scrolls into view, a few at a time, kept as blob: URLs
// for as long as the photo is on the page and unchanged.
import { apiImage } from "./api.js";
import { el } from "./dom.js";
import { fileName } from "./words.js";

const CONCURRENCY = 4;
const thumbnails = new Map(); // photo id -> { updated, url }
const queue = [];
let loading = 0;

const observer = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      queue.push(entry.target);
    }
    pump();
  },
  { root: null, rootMargin: "300px" },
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

// Fills `card` (a grid card with data-id, data-updated, data-path and a ".thumb" holder) with
// its thumbnail once it comes near the viewport.
export function watchThumbnail(card) {
  observer.observe(card);
}

// For a freshly rendered page of `cards`: forgets the work queued for the cards it replaced,
// drops the thumbnails of photos no longer on the page, and watches every card.
export function watchThumbnails(cards) {
  queue.length = 0;
  const keep = new Set(cards.map((card) => card.dataset.id));
  for (const [id, cached] of thumbnails) {
    if (!keep.has(id)) {
      URL.revokeObjectURL(cached.url);
      thumbnails.delete(id);
    }
  }
  for (const card of cards) observer.observe(card);
}

// The blob: URL of the photo's thumbnail if it has been fetched, or "". It stays valid while
// the photo is on the page.
export function cachedThumbnail(id) {
  const cached = thumbnails.get(id);
  return cached ? cached.url : "";
}
