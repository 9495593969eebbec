// A view of one photo at 1:1: one image pixel on one screen pixel. The companion cuts the
// visible window out of the photo's native frame; the browser never holds the whole frame.
// Positions are kept as fractions of the frame, so views of different photos can follow the same
// point (compare), and the regions the review looked at closely are outlined.
import { api, apiImage } from "./api.js";
import { el } from "./dom.js";

// The arrow keys as the direction they move the picture, a quarter of the view at a time.
export const PAN_KEYS = { ArrowLeft: [1, 0], ArrowRight: [-1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] };
// Pixels the pointer may move while pressed and still count as a click, not a drag.
export const DRAG_SLACK = 4;

// As the companion cuts windows: no side longer than this.
const MAX_WINDOW_EDGE = 2560;

// The window of a width x height frame centred on native point (x, y) for a viewport of
// `wide` x `high` device pixels, fitted into the frame as the companion fits it.
function windowAt(frame, x, y, wide, high) {
  const width = Math.max(1, Math.min(wide, MAX_WINDOW_EDGE, frame.width));
  const height = Math.max(1, Math.min(high, MAX_WINDOW_EDGE, frame.height));
  const clamp = (value, most) => Math.max(0, Math.min(Math.round(value), most));
  return {
    x: clamp(x - width / 2, frame.width - width),
    y: clamp(y - height / 2, frame.height - height),
    width,
    height,
  };
}

// A view inside `viewport` (a positioned element whose size is the visible area). Nothing is
// fetched until `zoomTo`; `onChange` hears every shown window and failure.
export function createNativeView(viewport, { onChange = () => {} } = {}) {
  const layer = el("div", { class: "native-layer" });
  const image = el("img", { class: "native-image", alt: "", draggable: false });
  const outlines = el("div", { class: "native-outlines" });
  layer.append(image, outlines);
  viewport.replaceChildren(layer);

  let photoId = null;
  let frame = null;
  let framePromise = null;
  let centre = { fx: 0.5, fy: 0.5 };
  let shown = null;
  let imageUrl = "";
  let request = 0;
  let current = -1;

  function frameInfo() {
    if (!framePromise) {
      const asked = photoId;
      framePromise = api(`/api/photo/${asked}/frame`).then((answer) => {
        if (asked === photoId) frame = answer;
        return answer;
      });
      framePromise.catch(() => {
        if (asked === photoId) framePromise = null;
      });
    }
    return framePromise;
  }

  function place(window) {
    const ratio = devicePixelRatio || 1;
    const left = Math.max(0, (viewport.clientWidth - window.width / ratio) / 2);
    const top = Math.max(0, (viewport.clientHeight - window.height / ratio) / 2);
    Object.assign(layer.style, {
      left: `${left}px`, top: `${top}px`, width: `${window.width / ratio}px`, height: `${window.height / ratio}px`, transform: "",
    });
    outlines.replaceChildren(...(frame.regions || []).map((region, index) => {
      const [x0, y0, x1, y1] = region.box;
      const outline = el("div", {
        class: `native-region${index === current ? " current" : ""}`,
        title: region.stage === "assess" ? "Closer look" : "First look",
      });
      Object.assign(outline.style, {
        left: `${(x0 - window.x) / ratio}px`, top: `${(y0 - window.y) / ratio}px`,
        width: `${(x1 - x0) / ratio}px`, height: `${(y1 - y0) / ratio}px`,
      });
      return outline;
    }));
  }

  // Fetches and shows the window around the centre; a later call wins over an earlier one.
  async function render() {
    const asked = ++request;
    const info = await frameInfo();
    const ratio = devicePixelRatio || 1;
    const window = windowAt(info, centre.fx * info.width, centre.fy * info.height,
      Math.ceil(viewport.clientWidth * ratio), Math.ceil(viewport.clientHeight * ratio));
    const url = await apiImage(`/api/photo/${photoId}/region?x=${window.x}&y=${window.y}&w=${window.width}&h=${window.height}`);
    if (asked !== request) {
      URL.revokeObjectURL(url);
      return;
    }
    await new Promise((resolve) => {
      image.onload = resolve;
      image.onerror = resolve;
      image.src = url;
    });
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = url;
    shown = window;
    Object.assign(viewport.dataset, { x: window.x, y: window.y, w: window.width, h: window.height });
    place(window);
    onChange({ window, frame: info, region: current });
  }

  async function run(action) {
    try {
      await action();
    } catch (error) {
      onChange({ error });
    }
  }

  return {
    // Shows photo `id` from now on (at 1:1 only after the next zoomTo); forgets the last one's.
    show(id) {
      if (id === photoId) return;
      photoId = id;
      frame = null;
      framePromise = null;
      shown = null;
      current = -1;
      request += 1;
      image.removeAttribute("src");
      outlines.replaceChildren();
      if (imageUrl) URL.revokeObjectURL(imageUrl);
      imageUrl = "";
      delete viewport.dataset.x;
    },
    // 1:1 centred on the point at fractions (fx, fy) of the frame.
    zoomTo(fx, fy) {
      centre = { fx: Math.max(0, Math.min(fx, 1)), fy: Math.max(0, Math.min(fy, 1)) };
      return run(render);
    },
    // The frame's point at the middle of the view, as fractions.
    centre() {
      return { ...centre };
    },
    // Moves the picture by (dx, dy) CSS pixels at once and, with `fetch`, asks for the window
    // now in view (a drag fetches only when it ends).
    panBy(dx, dy, { fetch = true } = {}) {
      if (!frame) return Promise.resolve();
      layer.style.transform = `translate(${dx}px, ${dy}px)`;
      if (!fetch) return Promise.resolve();
      const ratio = devicePixelRatio || 1;
      const middle = shown
        ? { x: shown.x + shown.width / 2, y: shown.y + shown.height / 2 }
        : { x: centre.fx * frame.width, y: centre.fy * frame.height };
      centre = { fx: (middle.x - dx * ratio) / frame.width, fy: (middle.y - dy * ratio) / frame.height };
      return this.zoomTo(centre.fx, centre.fy);
    },
    // Centres the next region the review looked at closely (after the last, the first again);
    // resolves with how many there are.
    async nextRegion() {
      let count = 0;
      await run(async () => {
        const info = await frameInfo();
        count = (info.regions || []).length;
        if (!count) return;
        current = (current + 1) % count;
        const [x0, y0, x1, y1] = info.regions[current].box;
        centre = { fx: (x0 + x1) / 2 / info.width, fy: (y0 + y1) / 2 / info.height };
        await render();
      });
      return count;
    },
  };
}
