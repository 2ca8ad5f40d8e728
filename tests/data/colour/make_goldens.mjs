// Writes rainbow_schemes.json: the colour roles of the "rainbow" dynamic
// scheme at standard contrast for a few seeds, light and dark, as computed by
// the Apache-2.0 reference colour package. Test oracle only; nothing in the
// build or at run time uses it.
//
//   cd "$(mktemp -d)" && npm init -y >/dev/null
//   npm install @material/material-color-utilities@0.3.0
//   node <this file> > <repository>/tests/data/colour/rainbow_schemes.json
//
// 0.3.0 rather than 0.4.0: the later one's module imports lack file
// extensions and do not load in Node; both give the same roles here.
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';

const base = pathToFileURL(process.cwd() + '/').href;
const lib = await import(createRequire(base).resolve('@material/material-color-utilities'));
const {Hct, SchemeRainbow} = lib;

const seeds = [0xFF5625BA, 0xFF0B57D0, 0xFFE53935, 0xFF2E7D32, 0xFFFFD600, 0xFF00BCD4];
const roles = [
  'primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'surface', 'onSurface', 'surfaceVariant', 'onSurfaceVariant',
  'surfaceDim', 'surfaceBright', 'surfaceContainerLowest', 'surfaceContainerLow',
  'surfaceContainer', 'surfaceContainerHigh', 'surfaceContainerHighest',
  'outline', 'outlineVariant', 'shadow', 'scrim',
  'inverseSurface', 'inverseOnSurface', 'inversePrimary', 'surfaceTint',
];
const hex = (argb) => '0x' + (argb >>> 0).toString(16).toUpperCase().padStart(8, '0');

const out = seeds.map((seed) => {
  const hct = Hct.fromInt(seed);
  const entry = {seed: hex(seed), hue: hct.hue, chroma: hct.chroma, tone: hct.tone};
  for (const [name, dark] of [['light', false], ['dark', true]]) {
    const scheme = new SchemeRainbow(hct, dark, 0.0);
    entry[name] = Object.fromEntries(roles.map((r) => [r, hex(scheme[r])]));
  }
  return entry;
});
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
