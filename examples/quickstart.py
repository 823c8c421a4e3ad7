"""Punch holes into a real table and see what each missingness mechanism leaves behind.

The wine measurements that ship with scikit-learn (178 wines, 13 columns) lose 20% of
their cells to MAR in each of its modes and, for comparison, to uniformly random
removal (MCAR). The table shows how far each column's mean moves when it is computed
from the values that remain: MAR moves it, MCAR hardly does. The picture
(examples/masks.png) shows where the cells went missing for every MAR and MNAR mode.

MAR takes each target column's cells in the rows singled out by a correlated driver
column: MAX the rows with the smallest driver values, MIN those with the largest, GM
those whose driver value lies nearest a draw around the target column's median.
"""

from pathlib import Path

import matplotlib
import nanpunch
import numpy as np
import pandas as pd
from sklearn.datasets import load_wine

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

RATE = 0.2
SEED = 7
PNG = Path(__file__).with_name("masks.png")


def mcar(data: pd.DataFrame, n_cells: int, seed: int) -> pd.DataFrame:
    """Blank n_cells cells chosen uniformly at random over the whole table."""
    values = data.to_numpy(copy=True)
    values.flat[np.random.default_rng(seed).choice(values.size, n_cells, replace=False)] = np.nan
    return pd.DataFrame(values, index=data.index, columns=data.columns)


def mean_shift(punched: pd.DataFrame, data: pd.DataFrame) -> pd.Series:
    """How far each column's mean of the remaining values lies from the true mean, in SDs."""
    return (punched.mean() - data.mean()) / data.std()


def print_table(data: pd.DataFrame, results: dict) -> None:
    print(f"Wine data: {data.shape[0]} rows x {data.shape[1]} columns, {RATE:.0%} of cells punched")
    print("lost: cells that went missing; shift: (mean of the remaining values - true mean) / SD")
    print("mean |shift|: over the columns that lost cells")
    print()
    print(f"{'':<20}" + "".join(f"{name:^15}" for name in results))
    print(f"{'column':<20}" + f"{'lost':>6}{'shift':>8} " * len(results))
    for col in data.columns:
        line = f"{col:<20}"
        for punched in results.values():
            lost = int(punched[col].isna().sum())
            shift = f"{mean_shift(punched, data)[col]:+.2f}" if lost else "."
            line += f"{lost:>6}{shift:>8} "
        print(line)
    line = f"{'mean |shift|':<20}"
    for punched in results.values():
        lossy = punched.columns[punched.isna().any()]
        line += f"{'':>6}{mean_shift(punched, data)[lossy].abs().mean():>8.2f} "
    print(line)


def draw_masks(panels: dict, order: np.ndarray, sort_note: str) -> None:
    fig, axes = plt.subplots(3, 3, figsize=(12, 12), sharey=True, constrained_layout=True)
    for ax, (name, punched) in zip(axes.flat, panels.items()):
        ax.set_title(name)
        ax.set_xticks([])
        mask = punched.isna().to_numpy()
        if name.startswith("MAR"):
            mask = mask[order]
        ax.imshow(mask, cmap="Greys", aspect="auto", interpolation="nearest", vmin=0, vmax=1)
        ax.set_xlabel(f"{mask.shape[1]} columns; {mask.sum()} cells missing (black)")
    axes[0, 0].set_ylabel(f"row, {sort_note}")
    axes[1, 0].set_ylabel("row, as in the data")
    axes[2, 0].set_ylabel("row, as in the data")
    fig.suptitle(f"Missingness masks: {RATE:.0%} of the wine table punched (seed {SEED})")
    fig.savefig(PNG, dpi=80)
    plt.close(fig)


def main() -> None:
    data = load_wine(as_frame=True).data
    data = data.rename(columns={"od280/od315_of_diluted_wines": "od280/od315"})

    # The same seed gives the three modes the same target columns, so they compare directly.
    results = {
        f"MAR {mode}": nanpunch.MAR(mode=mode, random_seed=SEED)(data, RATE)
        for mode in ("GM", "MAX", "MIN")
    }
    n_missing = int(results["MAR GM"].isna().sum().sum())
    results["MCAR"] = mcar(data, n_missing, SEED)
    print_table(data, results)

    # Sort the MAR panels by the driver of one target column: the most strongly correlated
    # column that keeps all its values. Its target's missing cells then line up.
    targets = data.columns[results["MAR GM"].isna().any()]
    corr = data.corr().abs().loc[targets, data.columns.difference(targets)]
    target, driver = corr.stack().idxmax()
    order = np.argsort(data[driver].to_numpy(), kind="stable")

    panels = {name: results[name] for name in ("MAR GM", "MAR MAX", "MAR MIN")}
    for mode in ("GM", "MAX", "MIN", "BLOCK", "BLOB"):
        panels[f"MNAR {mode}"] = nanpunch.MNAR(mode=mode, random_seed=SEED)(data, RATE)
    panels["MCAR (uniform)"] = results["MCAR"]
    draw_masks(panels, order, f"sorted by {driver}, which drives {target}")
    print(f"\nwrote {PNG}")


if __name__ == "__main__":
    main()
