// Copies the Lato files the pages load (400 and 700, latin and latin-ext)
// and the font's licence from the pinned npm package into the served tree.
// Run after `npm ci` when the pinned version changes; the copies are committed
// so the service serves them without a build step.
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const pkg = join(web, 'node_modules', '@fontsource', 'lato');
const out = join(web, 'static', 'en', 'fonts');
mkdirSync(out, { recursive: true });
for (const subset of ['latin', 'latin-ext']) {
  for (const weight of ['400', '700']) {
    const name = `lato-${subset}-${weight}-normal.woff2`;
    copyFileSync(join(pkg, 'files', name), join(out, name));
  }
}
copyFileSync(join(pkg, 'LICENSE'), join(out, 'OFL.txt'));
console.log(`copied Lato into ${out}`);
