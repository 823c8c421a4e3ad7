"""Punch holes into a real table and see what each missingness mechanism leaves behind.

The wine measurements that ship with scikit-learn (178 wines, 13 columns) lose 20 % of
their cells to every MAR and MNAR mode and, for comparison, to uniformly random removal
(MCAR). The columns are standardised first (mean 0, SD 1), so that all of them live on one
scale; see the note printed about GM. The tables show how far each column's mean moves when
it is computed from the values that remain, and how its spread changes (the SD of what
remains over the true SD): MAR and MNAR's MAX and MIN move the mean, MNAR GM leaves it and
widens the spread, MCAR changes neither. MAR puts the whole rate on a few target columns,
the other mechanisms spread it over all. The picture (examples/masks.png) shows where the
cells went missing, each column's cells ordered by the values that decided them.

MAR takes each target column's cells in the rows singled out by a correlated driver column:
MAX the rows with the smallest driver values, MIN those with the largest, GM those whose
driver value lies nearest the target column's median. MNAR's GM, MAX and MIN do the same
with each column's own values; BLOCK removes rectangles and blob grows blobs of cells.
"""

import math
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
MAR_MODES = ("GM", "MAX", "MIN")
MNAR_MODES = ("GM", "MAX", "MIN", "BLOCK", "blob")


def load_standardised() -> pd.DataFrame:
    data = load_wine(as_frame=True).data
    data = data.rename(columns={"od280/od315_of_diluted_wines": "od280/od315"})
    return (data - data.mean()) / data.std()


def mcar(data: pd.DataFrame, n_cells: int, seed: int) -> pd.DataFrame:
    """Blank n_cells cells chosen uniformly at random over the whole table."""
    values = data.to_numpy(copy=True)
    values.flat[np.random.default_rng(seed).choice(values.size, n_cells, replace=False)] = np.nan
    return pd.DataFrame(values, index=data.index, columns=data.columns)


def drivers(data: pd.DataFrame, punched: pd.DataFrame) -> dict:
    """MAR's pairs, target -> driver: a target is a column that lost cells, its driver the
    untouched column it correlates with most (the rule MAR applies)."""
    targets = [c for c in data.columns if punched[c].isna().any()]
    others = [c for c in data.columns if c not in targets]
    corr = data.corr().abs()
    return {t: corr.loc[t, others].idxmax() for t in targets}


def ordered_mask(data: pd.DataFrame, punched: pd.DataFrame, order_by: dict) -> np.ndarray:
    """The missing-cell mask, each column's cells sorted by the column named in order_by
    (smallest value first); columns not in order_by keep the data order."""
    columns = []
    for col in data.columns:
        mask = punched[col].isna().to_numpy()
        if col in order_by:
            mask = mask[np.argsort(data[order_by[col]].to_numpy(), kind="stable")]
        columns.append(mask)
    return np.column_stack(columns)


def mean_shift(punched: pd.DataFrame, data: pd.DataFrame) -> pd.Series:
    """How far each column's mean of the remaining values lies from the true mean, in SDs."""
    return (punched.mean() - data.mean()) / data.std()


def sd_ratio(punched: pd.DataFrame, data: pd.DataFrame) -> pd.Series:
    """Each column's SD of the remaining values over its true SD: above 1 the spread grew."""
    return punched.std() / data.std()


def print_mar_table(data: pd.DataFrame, results: dict) -> None:
    names = ["MAR GM", "MAR MAX", "MAR MIN", "MCAR"]
    pairs = drivers(data, results["MAR MAX"])
    print("Per column, MAR against MCAR (T: a MAR target column, D: a driver)")
    print("lost: cells that went missing; shift: (mean of the remaining values - true mean) / SD;")
    print("sd: SD of the remaining values / true SD (the spread ratio)")
    print((f"{'':<24}" + "".join(f"{name:^20}" for name in names)).rstrip())
    print((f"{'column':<24}" + f"{'lost':>5}{'shift':>7}{'sd':>6}  " * len(names)).rstrip())
    for col in data.columns:
        mark = "T " if col in pairs else "D " if col in pairs.values() else "  "
        line = f"{mark + col:<24}"
        for name in names:
            punched = results[name]
            lost = int(punched[col].isna().sum())
            shift = f"{mean_shift(punched, data)[col]:+.2f}" if lost else "."
            ratio = f"{sd_ratio(punched, data)[col]:.2f}" if lost else "."
            line += f"{lost:>5}{shift:>7}{ratio:>6}  "
        print(line.rstrip())
    for target, driver in pairs.items():
        print(f"  {target} is driven by {driver}")


def print_summary(data: pd.DataFrame, results: dict, target_count: int) -> None:
    print(
        "\nEvery mechanism: cells that went missing, columns touched and cells lost per touched"
        "\ncolumn, the mean shift and the spread ratio (SD after / SD before), both averaged"
        "\nover the touched columns"
    )
    print(
        f"{'mechanism':<12}{'missing':>8}{'columns':>9}{'per column':>12}"
        f"{'mean |shift|':>14}{'SD ratio':>10}  largest |shift|"
    )
    for name, punched in results.items():
        lost = punched.isna().sum()
        lossy = lost.index[lost > 0]
        shifts = mean_shift(punched, data)[lossy].abs()
        ratios = sd_ratio(punched, data)[lossy]
        per_column = f"{lost[lossy].min()}-{lost[lossy].max()}"
        print(
            f"{name:<12}{int(lost.sum()):>8}{len(lossy):>9}{per_column:>12}"
            f"{shifts.mean():>14.2f}{ratios.mean():>10.2f}  {shifts.max():.2f} ({shifts.idxmax()})"
        )
    rows, cols = data.shape
    mar = results["MAR MAX"].isna().sum()
    targets = mar[mar > 0]
    mnar = results["MNAR MAX"].isna().sum()
    print(
        f"\nMAR concentrates the rate on its target columns: all {int(mar.sum())} cells fell in "
        f"{len(targets)} of the {cols} columns ({targets.min()}-{targets.max()} of their {rows} "
        f"cells each, {targets.mean() / rows:.0%}), the other {cols - len(targets)} columns "
        f"lost nothing. MNAR's value modes and MCAR spread the rate over all {cols} columns "
        f"(MNAR MAX: {mnar.min()}-{mnar.max()} cells each)."
    )
    gm = sd_ratio(results["MNAR GM"], data).mean()
    mx = sd_ratio(results["MNAR MAX"], data).mean()
    print(
        f"MNAR GM hardly moves the means, like MCAR, but it removes the middle of each column: "
        f"the SD of what remains grows by {gm - 1:.0%} (SD ratio {gm:.2f}), while MAX and MIN, "
        f"which remove one end, shrink it (MNAR MAX {mx:.2f})."
    )
    blob = int(results["MNAR blob"].isna().sum().sum())
    print(
        f"\nMNAR blob made {blob} cells missing where the others made {target_count}: its "
        f"{target_count} cells are split among 3 blobs that are grown independently, and a cell "
        f"two blobs share is counted for both ({target_count - blob} such counts here)."
    )


def draw_masks(data: pd.DataFrame, results: dict) -> None:
    pairs = drivers(data, results["MAR MAX"])
    own = {c: c for c in data.columns}
    labels = []
    for col in data.columns:
        labels.append(f"T {col}" if col in pairs else f"D {col}" if col in pairs.values() else col)
    panels = [
        ("MAR GM", pairs, "by driver"),
        ("MAR MAX", pairs, "by driver"),
        ("MAR MIN", pairs, "by driver"),
        ("MNAR GM", own, "by own value"),
        ("MNAR MAX", own, "by own value"),
        ("MNAR MIN", own, "by own value"),
        ("MNAR BLOCK", {}, "data order"),
        ("MNAR blob", {}, "data order"),
        ("MCAR", {}, "data order"),
    ]
    fig, axes = plt.subplots(3, 3, figsize=(13, 14), constrained_layout=True)
    for ax, (name, order_by, note) in zip(axes.flat, panels):
        mask = ordered_mask(data, results[name], order_by)
        ax.imshow(mask, cmap="Greys", aspect="auto", interpolation="nearest", vmin=0, vmax=1)
        title = f"{name}: {mask.sum()} cells missing\nrows of each column {note}"
        if name == "MNAR blob":
            # Cells two blobs share count twice towards the target.
            title += f"\n({math.ceil(mask.size * RATE)} counted: overlaps count twice)"
        ax.set_title(title)
        mar = name.startswith("MAR")
        ax.set_xticks(range(len(labels)))
        ax.set_xticklabels(
            labels if mar else list(data.columns),
            rotation=60,
            ha="right",
            rotation_mode="anchor",
            fontsize=8,
        )
        for tick, col in zip(ax.get_xticklabels(), data.columns):
            if mar and col in pairs:
                tick.set_color("tab:red")
            elif mar and col in pairs.values():
                tick.set_color("tab:blue")
        ax.set_yticks([])
    axes[0, 0].set_ylabel("smallest driver value at the top")
    axes[1, 0].set_ylabel("smallest own value at the top")
    axes[2, 0].set_ylabel("row 0 at the top")
    pairs_text = ", ".join(f"{t} \u2190 {d}" for t, d in pairs.items())
    fig.suptitle(
        f"Where {RATE:.0%} of the standardised wine table went missing (black), seed {SEED}\n"
        f"MAR targets (T, red) \u2190 drivers (D, blue): {pairs_text}\n"
        "MAR GM compares each driver's values with its target's median: on standardised "
        "columns a band in the middle;\non the raw scales all driver values lie on one side "
        "of that median and GM takes mostly the same rows as MAX."
    )
    fig.savefig(PNG, dpi=70)
    plt.close(fig)


def main() -> None:
    print("1/4 loading the wine data from scikit-learn (bundled, no download)", flush=True)
    data = load_standardised()
    rows, cols = data.shape
    target_count = math.ceil(rows * cols * RATE)
    print(
        f"    {rows} rows x {cols} columns, standardised (mean 0, SD 1): GM compares values "
        "with a column's median, and on the raw scales MAR GM would act much like MAX"
    )

    print(f"2/4 punching {RATE:.0%} of the cells ({target_count}) with every mode", flush=True)
    # The same seed gives the three MAR modes the same target columns, so they compare.
    results = {f"MAR {m}": nanpunch.MAR(mode=m, random_seed=SEED)(data, RATE) for m in MAR_MODES}
    for mode in MNAR_MODES:
        results[f"MNAR {mode}"] = nanpunch.MNAR(mode=mode, random_seed=SEED)(data, RATE)
    results["MCAR"] = mcar(data, target_count, SEED)

    print("3/4 comparing the means and spreads of what remains with the true ones\n", flush=True)
    print_mar_table(data, results)
    print_summary(data, results, target_count)

    print(f"\n4/4 drawing the masks into {PNG}", flush=True)
    draw_masks(data, results)
    print(f"wrote {PNG}")


if __name__ == "__main__":
    main()
