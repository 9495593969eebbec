// The companion's local API as the page sees it.
//
// The session token arrives in the address fragment and goes, as "X-Ombriel-Session", with every
// "/api/" request; it never leaves this tab. Images need that header too, so the page fetches
// them itself and shows them through blob: URLs (the page's security policy allows nothing else).

const token = location.hash.slice(1);

// A request the companion refused or never answered: `message` is the companion's own text
// (its `{"error": ...}` answer) or a plain one, `status` the HTTP status (0: no answer at all).
export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// True when the page was opened with a session token (from the companion's launcher).
export function hasSession() {
  return token !== "";
}

async function send(path, body) {
  const init = { headers: { "X-Ombriel-Session": token }, cache: "no-store" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError("The companion is not answering. Start it again from its launcher.", 0);
  }
  if (!response.ok) {
    let message = `The companion answered with status ${response.status}.`;
    try {
      const answer = await response.json();
      if (answer && typeof answer.error === "string") message = answer.error;
    } catch {
      // Not a JSON answer: keep the generic message.
    }
    throw new ApiError(message, response.status);
  }
  return response;
}

// GET (no body) or POST (body) of a JSON answer; rejects with an ApiError.
export async function api(path, body) {
  return (await send(path, body)).json();
}

// Fetches an image and resolves with a blob: URL the caller must revoke; rejects with an ApiError.
export async function apiImage(path) {
  return URL.createObjectURL(await (await send(path)).blob());
}

// The query string of `params`, leaving out empty values.
export function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== "" && value !== undefined && value !== null) search.set(key, String(value));
  }
  return search.toString();
}
