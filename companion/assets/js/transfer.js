// The transfer panel: export the reviewed photos of the current view (JSONL, CSV and XMP sidecar
// copies, with a colour label per focus verdict) into a new folder, and import saved results
// back into the library the view shows. Both answers are shown as the companion gives them, and
// a finished export's folder can be opened in the desktop's file manager.
import { api } from "./api.js";
import { $, el } from "./dom.js";
import { listFilter, loadPhotos } from "./grid.js";
import { notify, report } from "./notice.js";
import { browse } from "./picker.js";
import { refreshState } from "./state.js";
import { quantity } from "./words.js";

const FOCUS_CHOICES = [
  ["sharp", "Sharp", "Green"],
  ["slightly_soft", "Slightly soft", "Yellow"],
  ["missed_focus", "Missed focus", "Red"],
  ["uncertain", "Uncertain", "Yellow"],
];
const COLORS = ["Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Pink", "None"];

function colorChoice(focus, word, color) {
  const select = el("select", { id: `export-color-${focus}`, dataset: { focus } },
    ...COLORS.map((name) => el("option", { value: name, selected: name === color }, name)));
  return el("label", { class: "color-choice" }, el("span", { class: "subtle" }, word), select);
}

function chosenColors() {
  const colors = {};
  for (const [focus] of FOCUS_CHOICES) colors[focus] = $(`export-color-${focus}`).value;
  return colors;
}

function showExport(answer) {
  const open = el("button", { type: "button", id: "export-open" }, "Open folder");
  open.addEventListener("click", async () => {
    open.disabled = true;
    try {
      await api("/api/export/open", { directory: answer.directory });
    } catch (error) {
      report(error, "export");
    } finally {
      open.disabled = false;
    }
  });
  const copy = el("button", { type: "button", class: "quiet" }, "Copy folder path");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(answer.directory);
      notify("The export folder's path is on the clipboard.", "info");
    } catch {
      notify(`Open this folder in your file manager: ${answer.directory}`, "info");
    }
  });
  $("export-result").replaceChildren(
    el("p", { id: "export-summary" },
      `${quantity(answer.photos, "photo")} exported, ${quantity(answer.files.length, "file")} written.`),
    el("p", { id: "export-directory", class: "subtle path" }, answer.directory),
    el("ul", { id: "export-files", class: "files" },
      ...answer.files.map((file) => el("li", {}, file.path))),
    el("div", { class: "row" }, open, copy),
  );
}

async function runExport(event) {
  event.preventDefault();
  $("export-run").disabled = true;
  try {
    const answer = await api("/api/export", {
      filter: listFilter(),
      destination: $("export-destination").value,
      profile: $("export-profile").value,
      colors: chosenColors(),
    });
    showExport(answer);
    refreshState();
  } catch (error) {
    report(error, "export");
  } finally {
    $("export-run").disabled = false;
  }
}

async function runImport(event) {
  event.preventDefault();
  $("import-run").disabled = true;
  try {
    const answer = await api("/api/import", {
      library: listFilter().library || "",
      path: $("import-path").value,
    });
    $("import-result").replaceChildren(
      el("p", { id: "import-summary" },
        `${quantity(answer.imported, "photo")} imported, ${quantity(answer.skipped.length, "line")} skipped.`),
      el("ul", { class: "files" },
        ...answer.skipped.map((skip) => el("li", {}, `Line ${skip.line}: ${skip.reason}`))),
    );
    await refreshState();
    await loadPhotos();
  } catch (error) {
    report(error, "import");
  } finally {
    $("import-run").disabled = false;
  }
}

// Mounts the panel into the sidebar's extra panels.
export function setUpTransfer() {
  const browseFile = el("button", { type: "button", class: "quiet" }, "Browse…");
  browseFile.addEventListener("click", async () => {
    const path = await browse("jsonl", $("import-path"));
    if (path) $("import-path").value = path;
  });
  const browseFolder = el("button", { type: "button", class: "quiet" }, "Browse…");
  browseFolder.addEventListener("click", async () => {
    const path = await browse("folder", $("export-destination"));
    if (path) $("export-destination").value = path;
  });
  $("extra-panels").append(
    el("section", { class: "panel", id: "transfer-panel", "aria-labelledby": "transfer-title" },
      el("h2", { id: "transfer-title" }, "Export and import"),
      el("form", { id: "export-form", autocomplete: "off" },
        el("label", { for: "export-destination", class: "subtle" },
          "Export the reviewed photos of this view into"),
        el("div", { class: "row" },
          el("input", { id: "export-destination", type: "text", placeholder: "/Users/you/Exports", spellcheck: false }),
          browseFolder),
        el("div", { class: "row" },
          el("label", { for: "export-profile", class: "subtle" }, "Sidecars for"),
          el("select", { id: "export-profile" },
            el("option", { value: "capture_one" }, "Capture One"),
            el("option", { value: "standard" }, "Standard (Lightroom, darktable…)"))),
        el("fieldset", { class: "colors" }, el("legend", { class: "subtle" }, "Colour label per focus"),
          ...FOCUS_CHOICES.map(([focus, word, color]) => colorChoice(focus, word, color))),
        el("button", { id: "export-run", type: "submit" }, "Export"),
        el("div", { id: "export-result", "aria-live": "polite" })),
      el("form", { id: "import-form", autocomplete: "off" },
        el("label", { for: "import-path", class: "subtle" }, "Import saved results (reviews.jsonl)"),
        el("div", { class: "row" },
          el("input", { id: "import-path", type: "text", placeholder: "/Users/you/Exports/…/reviews.jsonl", spellcheck: false }),
          browseFile),
        el("button", { id: "import-run", type: "submit" }, "Import"),
        el("div", { id: "import-result", "aria-live": "polite" }))),
  );
  $("export-form").addEventListener("submit", runExport);
  $("import-form").addEventListener("submit", runImport);
}
