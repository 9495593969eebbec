// How the page words the companion's values.

export const FOCUS_WORDS = {
  sharp: "Sharp",
  slightly_soft: "Slightly soft",
  missed_focus: "Missed focus",
  uncertain: "Uncertain",
};

export const STATUS_WORDS = {
  ready: "Ready",
  queued: "Queued",
  working: "In review",
  paused: "Paused",
  complete: "Reviewed",
  error: "Error",
  unsupported: "Unsupported",
};

export const STATUS_ORDER = Object.keys(STATUS_WORDS);

// "missed_focus" -> "missed focus".
export function words(value) {
  return String(value || "").replaceAll("_", " ");
}

// "3 photos", "1 photo".
export function quantity(count, noun) {
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

export function fileName(path) {
  return String(path || "").split("/").pop();
}

export function formatBytes(bytes) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${unit ? value.toFixed(value < 10 ? 1 : 0) : value} ${units[unit]}`;
}

// A recent time as "just now", "5 min ago", "2 h ago"; older ones in the reader's locale.
export function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text || "";
  const seconds = (Date.now() - date.getTime()) / 1000;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return date.toLocaleString();
}
