"""Uses an installed nanpunch the way a new user would, away from the source tree."""

import importlib.metadata as metadata
import pathlib
import sys
import sysconfig

import nanpunch
import numpy as np

assert "site-packages" in nanpunch.__file__, nanpunch.__file__
assert nanpunch.__version__ == metadata.version("nanpunch"), nanpunch.__version__
assert nanpunch.__all__ == ["MNAR", "MAR"]
out = nanpunch.MAR(mode="MAX", random_seed=42)(np.arange(40.0).reshape(10, 4), 0.2)
assert np.isnan(out).sum() == 8, out

site = pathlib.Path(sysconfig.get_paths()["purelib"])
assert (site / "nanpunch-stubs" / "__init__.pyi").is_file(), "stubs not installed"
files = [str(f) for f in metadata.files("nanpunch")]
assert any(f.endswith("LICENSE") for f in files), files
python = sys.version.split()[0]
print(f"nanpunch {nanpunch.__version__} installed and working under Python {python}")
