// The detail view of one photo, with its preview, what the review said, and the user's
// correction. It opens over the grid on the grid's current card and steps through the page.
import { api, apiImage } from "./api.js";
import { $, el } from "./dom.js";
import { loadEvents } from "./events.js";
import {
  badgeFor, currentIndex, isFiltered, listedPhoto, loadPhotoAt, photoAt, photoCount, replaceListedPhoto, setCurrent,
} from "./grid.js";
import { resetLoupe } from "./loupe.js";
import { showDetailMarks } from "./marks.js";
import { cachedThumbnail } from "./thumbnails.js";
import { FOCUS_WORDS, STATUS_WORDS, fileName, words } from "./words.js";

let shownPhoto = null;
let previewUrl = "";
let detailRequest = 0;

export function isDetailOpen() {
  return !$("detail").hidden;
}

function fact(term, value) {
  if (value === null || value === undefined || value === "") return [];
  return [el("dt", {}, term), el("dd", {}, value)];
}

// "1/250 s · f/2.8 · ISO 1600 · 85 mm" from the camera facts, leaving out what is unknown.
function exposureText(camera) {
  const parts = [];
  if (camera.exposure) parts.push(camera.exposure < 1 ? `1/${Math.round(1 / camera.exposure)} s` : `${camera.exposure} s`);
  if (camera.aperture) parts.push(`f/${camera.aperture}`);
  if (camera.iso) parts.push(`ISO ${camera.iso}`);
  if (camera.focal_length) parts.push(`${camera.focal_length} mm`);
  return parts.join(" · ");
}

function chips(list) {
  const items = Array.isArray(list) ? list : [];
  if (!items.length) return "";
  return el("div", { class: "chips" }, ...items.map((item) => el("span", { class: "chip" }, String(item))));
}

function renderDetail(photo) {
  shownPhoto = photo;
  const listed = photoAt(currentIndex());
  const why = isFiltered() && listed && listed.id === photo.id ? listed.why_matched || [] : [];
  const effective = photo.effective || {};
  const result = photo.result || {};
  const initial = photo.initial_result || {};
  const camera = photo.camera || {};
  $("detail-title").textContent = fileName(photo.relative_path);
  $("detail-path").textContent = photo.root ? `${photo.root}/${photo.relative_path}` : photo.relative_path;

  const verdict = [badgeFor(photo)];
  if (photo.edited && result.focus && result.focus !== effective.focus) {
    verdict.push(el("span", { class: "subtle" }, `edited by you · the review said ${words(result.focus)}`));
  } else if (photo.edited) {
    verdict.push(el("span", { class: "subtle" }, "edited by you"));
  }
  if (photo.top_quality) verdict.push(el("span", { class: "edited" }, "★ Top quality"));
  if (result.demo === true) {
    verdict.push(el("span", { class: "sample-note" }, "Sample library · an example result, not a review of this picture"));
  }
  $("detail-verdict").replaceChildren(...verdict);
  showDetailMarks(photo);

  const quality = result.quality && typeof result.quality === "object" ? result.quality : null;
  const subjects = Array.isArray(result.subjects)
    ? result.subjects.map((entry) => (entry && typeof entry === "object" ? entry.label : entry)).filter(Boolean)
    : [];
  $("detail-facts").replaceChildren(
    ...fact("Matched", why.join(" · ")),
    ...fact("Status", STATUS_WORDS[photo.status] || photo.status),
    ...fact("Reason", result.reason),
    ...fact("Blur", words(result.blur_type)),
    ...fact("Caption", effective.description),
    ...fact("Keywords", chips(effective.keywords)),
    ...fact("Subjects", chips(subjects)),
    ...fact("Quality", quality ? [quality.score, quality.reason].filter((part) => part !== undefined && part !== null && part !== "").join(" — ") : ""),
    ...fact("Review note", result.review_reason),
    ...fact("First pass", initial.focus && initial.focus !== result.focus ? words(initial.focus) : ""),
    ...fact("Taken", camera.captured ? new Date(camera.captured).toLocaleString() : ""),
    ...fact("Camera", camera.model && camera.make && camera.model.startsWith(camera.make) ? camera.model : [camera.make, camera.model].filter(Boolean).join(" ")),
    ...fact("Lens", camera.lens),
    ...fact("Exposure", exposureText(camera)),
    ...fact("Format", [photo.format, photo.paired ? "paired" : ""].filter(Boolean).join(" · ")),
    ...fact("Files", Array.isArray(photo.source_paths) && photo.source_paths.length > 1 ? photo.source_paths.join(", ") : ""),
    ...fact("Problem", photo.error),
  );

  const reviewed = photo.status === "complete";
  for (const field of ["edit-focus", "edit-caption", "edit-keywords", "edit-save"]) $(field).disabled = !reviewed;
  // An unreviewed photo has no focus yet; "Uncertain" would read as a verdict.
  $("edit-focus").value = FOCUS_WORDS[effective.focus] ? effective.focus : "";
  $("edit-caption").value = effective.description || "";
  $("edit-keywords").value = Array.isArray(effective.keywords) ? effective.keywords.join(", ") : "";
  $("edit-message").textContent = reviewed ? "" : "Review this photo before editing its suggestion.";
}

// Opens the listed photo at `index` (nothing there: does nothing) and makes its card the
// current one. Shows the list's copy and thumbnail at once, then the full record and the
// preview; an answer for a photo no longer shown is dropped. Never rejects.
export async function openDetail(index) {
  const photo = await loadPhotoAt(index);
  if (!photo) return;
  setCurrent(index, { focus: false });
  const request = ++detailRequest;
  $("detail").hidden = false;
  $("detail-close").focus();
  renderDetail(photo);
  resetLoupe(photo.id);
  $("detail-preview").src = cachedThumbnail(photo.id);
  $("detail-image-note").textContent = "Loading preview…";
  try {
    const [detail, url] = await Promise.all([
      api(`/api/photo/${photo.id}`),
      apiImage(`/api/photo/${photo.id}/preview`).catch((error) => error),
    ]);
    if (request !== detailRequest) {
      if (typeof url === "string") URL.revokeObjectURL(url);
      return;
    }
    // Marks keyed while the record was on its way are newer than the record's.
    const listed = listedPhoto(photo.id);
    if (listed && listed.marks !== photo.marks) detail.marks = listed.marks;
    renderDetail(detail);
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = "";
    if (typeof url === "string") {
      previewUrl = url;
      $("detail-preview").src = url;
      $("detail-image-note").textContent = "";
    } else {
      $("detail-image-note").textContent = url.message;
    }
  } catch (error) {
    if (request === detailRequest) $("detail-image-note").textContent = error.message;
  }
}

// Closes the view (if open) and gives the keyboard back to the current card.
export function closeDetail() {
  if (!isDetailOpen()) return;
  detailRequest += 1;
  $("detail").hidden = true;
  resetLoupe(null);
  $("detail-preview").removeAttribute("src");
  if (previewUrl) URL.revokeObjectURL(previewUrl);
  previewUrl = "";
  shownPhoto = null;
  setCurrent(currentIndex());
}

// Opens the photo `delta` places from the current one, if the list has it.
export function stepDetail(delta) {
  const next = currentIndex() + delta;
  if (next >= 0 && next < photoCount()) openDetail(next);
}

async function saveCorrection(event) {
  event.preventDefault();
  if (!shownPhoto) return;
  const keywords = $("edit-keywords").value.split(",").map((word) => word.trim()).filter(Boolean);
  $("edit-save").disabled = true;
  $("edit-message").textContent = "Saving…";
  try {
    const saved = await api("/api/edit", {
      id: shownPhoto.id,
      focus: $("edit-focus").value,
      description: $("edit-caption").value,
      keywords,
    });
    // The edit answer never claims the shortlist; keep what the list knew.
    const listed = listedPhoto(saved.id);
    if (listed) saved.top_quality = listed.top_quality;
    replaceListedPhoto(saved);
    renderDetail(saved);
    $("edit-message").textContent = "Saved.";
    loadEvents();
  } catch (error) {
    $("edit-message").textContent = error.message;
  } finally {
    $("edit-save").disabled = !(shownPhoto && shownPhoto.status === "complete");
  }
}

// Listens to the view's close button and correction form.
export function setUpDetail() {
  $("detail-close").addEventListener("click", closeDetail);
  $("edit-form").addEventListener("submit", saveCorrection);
}
