"""The folder of the dashboard and hook files as the build writes them: the
sources with the version and the rule keys filled in (cmake/MorvaAssets.cmake).
`make pytest` builds them and names the folder in MORVA_ASSET_DIR; without it,
the default build folder's."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
ASSET_DIR = Path(os.environ.get("MORVA_ASSET_DIR") or ROOT / "build" / "main" / "packages" / "morva-server" / "assets")


def asset_dir():
    if not (ASSET_DIR / "app.js").is_file():
        raise FileNotFoundError(f"no built assets in {ASSET_DIR}: run the tests through make pytest")
    return ASSET_DIR
