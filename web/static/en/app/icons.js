// Inline icons, drawn with strokes in the current text colour. Each is
// decorative (aria-hidden): a text label always stands beside it.
import { s } from './h.js';

const PATHS = {
  Assignment: ['M6 3h9l4 4v14H6z', 'M15 3v4h4', 'M9 12h7', 'M9 16h5'],
  Quiz: ['M5 4h14v17H5z', 'M8 9l1.5 1.5L12 8', 'M14 9.5h3', 'M8 15l1.5 1.5L12 14', 'M14 15.5h3'],
  Page: ['M6 3h12v18H6z', 'M9 8h6', 'M9 12h6', 'M9 16h4'],
  Discussion: ['M4 5h12v8H9l-3 3v-3H4z', 'M18 9h2v8h-2v3l-3-3h-5v-2'],
  File: ['M16 7l-6.5 6.5a2 2 0 0 0 3 3L19 10a4 4 0 0 0-6-6l-7 7a6 6 0 0 0 9 9l5-5'],
  ExternalUrl: ['M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1', 'M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1'],
  ExternalTool: ['M9 3v4', 'M15 3v4', 'M6 7h12v4a6 6 0 0 1-12 0z', 'M12 17v4'],
  SubHeader: ['M5 6h14', 'M5 12h10', 'M5 18h6'],
  Other: ['M5 5h14v14H5z'],
  external: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v6H4V6h6'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  calendar: ['M4 6h16v14H4z', 'M4 10h16', 'M8 3v5', 'M16 3v5'],
};

export function icon(name, cls = 'icon') {
  const paths = PATHS[name] ?? PATHS.Other;
  return s('svg', { class: cls, viewBox: '0 0 24 24', width: 20, height: 20, 'aria-hidden': 'true', focusable: 'false' },
    paths.map((d) => s('path', { d, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' })));
}

export function typeKey(type) {
  return type in PATHS && !['external', 'close', 'calendar'].includes(type) ? type : 'Other';
}
