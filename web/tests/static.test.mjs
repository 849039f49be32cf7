// The served tree: two entry pages over one set of files, nothing from
// another origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync, lstatSync } from 'node:fs';
import { join, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const staticDir = fileURLToPath(new URL('../static', import.meta.url));

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

test('each entry page names its language and loads the shared files by absolute path', () => {
  for (const lang of ['en', 'sv']) {
    const html = readFileSync(join(staticDir, lang, 'index.html'), 'utf8');
    assert.match(html, new RegExp(`<html lang="${lang}">`));
    assert.match(html, /<script type="module" src="\/en\/app\/main\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" href="\/en\/app\/style\.css">/);
  }
});

test('the Swedish directory holds only its entry page, and no links', () => {
  const sv = join(staticDir, 'sv');
  assert.deepEqual(readdirSync(sv), ['index.html']);
  for (const p of files(staticDir)) assert.ok(!lstatSync(p).isSymbolicLink(), p);
});

test('no file asks another origin for anything', () => {
  const outside = /(?:src|href)\s*=\s*["'](?:https?:)?\/\/|url\(\s*["']?(?:https?:)?\/\/|@import|fetch\(\s*["'`](?:https?:)?\/\//i;
  for (const p of files(staticDir).filter((f) => ['.html', '.css', '.js'].includes(extname(f)))) {
    assert.doesNotMatch(readFileSync(p, 'utf8'), outside, p);
  }
});

test('every module the pages import exists', () => {
  const app = join(staticDir, 'en', 'app');
  for (const name of readdirSync(app).filter((f) => f.endsWith('.js'))) {
    for (const m of readFileSync(join(app, name), 'utf8').matchAll(/from '\.\/([\w.-]+)'/g)) {
      assert.ok(statSync(join(app, m[1])).isFile(), `${name} imports ${m[1]}`);
    }
  }
});

test('the fonts are served with their licence', () => {
  const fonts = readdirSync(join(staticDir, 'en', 'fonts'));
  for (const f of ['lato-latin-400-normal.woff2', 'lato-latin-700-normal.woff2', 'lato-latin-ext-400-normal.woff2', 'lato-latin-ext-700-normal.woff2', 'OFL.txt']) {
    assert.ok(fonts.includes(f), f);
  }
  const css = readFileSync(join(staticDir, 'en', 'app', 'style.css'), 'utf8');
  for (const m of css.matchAll(/url\((\/en\/fonts\/[\w.-]+)\)/g)) assert.ok(fonts.includes(m[1].split('/').pop()), m[1]);
});
