// The workbench reads its session token from the address fragment and sends it with every
// local API request; the token never leaves this tab.
"use strict";

const token = location.hash.slice(1);

async function api(path, options = {}) {
  const headers = Object.assign({"X-Ombriel-Session": token}, options.headers || {});
  if (options.body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(path, {
    method: options.body === undefined ? "GET" : "POST",
    headers,
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    cache: "no-store",
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || "The companion did not answer.");
  return answer;
}

function showLibraries(libraries) {
  const section = document.getElementById("libraries");
  section.replaceChildren();
  for (const library of libraries) {
    const line = document.createElement("p");
    line.textContent = `${library.name}: ${library.reviewed} of ${library.photos} photos reviewed`;
    section.append(line);
  }
}

async function refresh() {
  const status = document.getElementById("status");
  try {
    const state = await api("/api/state");
    status.textContent = `Library stored at ${state.workspace}`;
    showLibraries(state.libraries);
    document.getElementById("state").textContent = JSON.stringify(state.counts, null, 2);
  } catch (error) {
    status.textContent = error.message;
  }
}

refresh();
