// The folder of the assets as the build writes them: the sources with the
// version and the rule keys filled in (cmake/MorvaAssets.cmake). `make
// nodetest` builds them and names the folder in MORVA_ASSET_DIR; without it,
// the default build folder's.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..");

export const ASSET_DIR = process.env.MORVA_ASSET_DIR || join(ROOT, "build", "main", "packages", "morva-server", "assets");

if (!existsSync(join(ASSET_DIR, "app.js"))) {
  throw new Error(`no built assets in ${ASSET_DIR}: run the tests through make nodetest`);
}
