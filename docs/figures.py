"""Draws the gallery: one figure per mechanism on scikit-learn's bundled wine data.

Writes docs/img/<mechanism>.png and docs/gallery.md (the page that shows them, with the table
of how far each column's mean moves). Run with `make figures`; needs matplotlib, pandas and
scikit-learn (the `demo` extra). No network access: the wine data ships with scikit-learn.

Every mechanism punches 20 % of the cells of the same standardised table (each column
centred on its mean and scaled to unit SD: GM compares values with a quantile of a column,
and on the raw scales of this data MAR's GM would compare a driver's values with another
column's median, see docs/limits.md). Each figure has two parts:
- the mask, one column per data column, black where a cell went missing. The cells of each
  column are ordered by the values that decide them: MNAR's value modes by the column's own
  values, MAR by the values of the column's driver, smallest at the top. The spatial modes
  (BLOCK, blob) and MCAR keep the rows in data order, since place is what decides there.
- a histogram of the deciding values of one column, split into the cells that stayed and
  the cells that went missing.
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
DOCS = Path(__file__).resolve().parent
IMG = DOCS / "img"

MECHANISMS = [  # file name, title, generator or None for MCAR, how the rows are ordered, text
    (
        "mar_gm",
        "MAR GM",
        lambda: nanpunch.MAR(mode="GM", random_seed=SEED),
        "driver",
        "Each target column loses its cells in the rows whose driver value lies nearest a "
        "sample drawn around the target column's median (with the default `variance=0` the "
        "sample is the median itself). Ordered by the driver, the missing cells form a band "
        "around the middle. The band sits in the middle only because the table is "
        "standardised: the median of the target is compared with the driver's values.",
    ),
    (
        "mar_max",
        "MAR MAX",
        lambda: nanpunch.MAR(mode="MAX", random_seed=SEED),
        "driver",
        "Each target column loses its cells in the rows with the **smallest** driver values "
        "(the mode's name notwithstanding). Ordered by the driver, the missing cells form a "
        "solid block at the top of each target column.",
    ),
    (
        "mar_min",
        "MAR MIN",
        lambda: nanpunch.MAR(mode="MIN", random_seed=SEED),
        "driver",
        "The mirror image of MAX: each target column loses its cells in the rows with the "
        "**largest** driver values, a block at the bottom of each target column.",
    ),
    (
        "mnar_gm",
        "MNAR GM",
        lambda: nanpunch.MNAR(mode="GM", random_seed=SEED),
        "own",
        "Every column loses the values nearest its own median (the default `mean=0.5` is the "
        "quantile position, `variance=0` draws exactly that quantile). Ordered by its own "
        "values, each column has a band of missing cells around its middle; the white cells "
        "inside the band are guard cells, one per row, that value-driven modes never take.",
    ),
    (
        "mnar_max",
        "MNAR MAX",
        lambda: nanpunch.MNAR(mode="MAX", random_seed=SEED),
        "own",
        "Every column loses its **smallest** values first: ordered by its own values, each "
        "column is missing at the top. Guard cells stay (white specks in the block).",
    ),
    (
        "mnar_min",
        "MNAR MIN",
        lambda: nanpunch.MNAR(mode="MIN", random_seed=SEED),
        "own",
        "Every column loses its **largest** values first: a block at the bottom of each "
        "column ordered by its own values.",
    ),
    (
        "mnar_block",
        "MNAR BLOCK",
        lambda: nanpunch.MNAR(mode="BLOCK", random_seed=SEED),
        "data",
        "Rectangles of neighbouring cells (rows next to each other in the data, columns next "
        "to each other in the table) go missing, none wider than half the columns or taller "
        "than half the rows (`block_size=(0.5, 0.5)`). One column, the guard column drawn "
        "for the call, is never touched.",
    ),
    (
        "mnar_blob",
        "MNAR blob",
        lambda: nanpunch.MNAR(mode="blob", random_seed=SEED),
        "data",
        "Three blobs (`n_blobs=3`) grow around random centres, spreading over about a "
        "quarter of the rows and a few neighbouring columns. Two things set blob apart from "
        "the other modes:\n\n"
        "- **The count is not exact**, in either direction. Blobs may overlap and a cell two "
        "blobs share counts for both, so with a few blobs fewer cells usually go missing than "
        "the rate asks (see the count under the mask). With many blobs against few cells to "
        "remove, more go missing: every blob drawn after the count is used up still takes 0 or "
        "1 cell, up to `n_blobs − 1` cells too many. Details and examples: "
        "[limits](limits.md#blob-counts-are-not-exact).\n"
        "- **The cells pile up on the first and last rows.** A blob places its cells by "
        "Gaussian draws around its centre, and a draw that falls outside the table is clamped "
        "to its edge row; so the edge rows fill first, as in the black band across the last "
        "rows of this mask. Over many calls the first and last rows lose several times the "
        "rate and the middle rows a little less than it (the per-row profile below, from "
        "[choosing a mechanism](choosing.md#block-and-blob-rows-and-columns); more in "
        "[limits](limits.md#blob-cells-pile-up-on-the-first-and-last-rows)).",
    ),
    (
        "mcar",
        "MCAR (NumPy, for contrast)",
        None,
        "data",
        "Missing completely at random: the same number of cells as MAR removed, chosen "
        "uniformly with NumPy (see the recipe in docs/recipes.md). Nothing lines up and the "
        "means hardly move.",
    ),
]

# Pictures from docs/choosing.py shown after a mechanism's own figure.
AFTER = {
    "mnar_blob": "![Per-row and per-column profile of BLOCK and blob over 200 calls]"
    "(img/choosing_rows.png)",
}


def load():
    data = load_wine(as_frame=True).data
    data = data.rename(columns={"od280/od315_of_diluted_wines": "od280/od315"})
    return (data - data.mean()) / data.std()


def mcar(data, n_cells, seed):
    values = data.to_numpy(copy=True)
    rng = np.random.default_rng(seed)
    values.flat[rng.choice(values.size, n_cells, replace=False)] = np.nan
    return pd.DataFrame(values, columns=data.columns)


def drivers(data, targets):
    """The driver of each target: the other, untouched column it correlates with most."""
    corr = data.corr().abs()
    others = [c for c in data.columns if c not in targets]
    return {t: corr.loc[t, others].idxmax() for t in targets}


def deciding_values(data, punched, order):
    """Per column, the values that order its cells in the figure, and the driver map."""
    targets = [c for c in data.columns if punched[c].isna().any()]
    pairs = drivers(data, targets) if order == "driver" else {}
    keys = {}
    for col in data.columns:
        if order == "driver":
            keys[col] = data[pairs.get(col, col)]
        elif order == "own":
            keys[col] = data[col]
        else:
            keys[col] = pd.Series(np.arange(len(data)), index=data.index)
    return keys, pairs


def check_order(name, data, punched, keys, pairs):
    """MAX and MIN must show a solid block: catches a mislabelled figure."""
    if not name.endswith(("MAX", "MIN")):
        return
    for col in pairs or data.columns:
        values = keys[col].to_numpy()
        sign = 1 if name.endswith("MAX") else -1
        order = np.lexsort((np.arange(len(values)), sign * values))  # ties: lowest row first
        lost = punched[col].isna().to_numpy()[order]
        if name.startswith("MAR"):
            k = lost.sum()
            assert lost[:k].all(), f"{name}: {col} is not missing in its driver's first rows"


def column_label(col, pairs, drivers_of):
    if col in pairs:
        return f"T: {col} \u2190 {pairs[col]}"
    if col in drivers_of:
        return f"D: {col}"
    return col


def draw(file, title, data, punched, keys, pairs, order, target_count):
    cols = list(data.columns)
    mask = np.column_stack(
        [punched[c].isna().to_numpy()[np.argsort(keys[c].to_numpy(), kind="stable")] for c in cols]
    )
    fig, (ax, hx) = plt.subplots(
        1, 2, figsize=(11, 6), gridspec_kw={"width_ratios": [1.5, 1]}, constrained_layout=True
    )
    ax.imshow(mask, cmap="Greys", aspect="auto", interpolation="nearest", vmin=0, vmax=1)
    drivers_of = set(pairs.values())
    ax.set_xticks(range(len(cols)))
    ax.set_xticklabels(
        [column_label(c, pairs, drivers_of) for c in cols],
        rotation=50,
        ha="right",
        rotation_mode="anchor",
        fontsize=9,
    )
    for tick, col in zip(ax.get_xticklabels(), cols):
        if col in pairs:
            tick.set_color("tab:red")
        elif col in drivers_of:
            tick.set_color("tab:blue")
    ylabel = {
        "driver": "ordered by the driver's value, smallest at top",
        "own": "ordered by the column's own value, smallest at top",
        "data": "row, in data order",
    }[order]
    ax.set_ylabel(ylabel)
    new = int(mask.sum())
    count = f"{new} cells missing (black)"
    if new != target_count:
        count += f"; {target_count} counted (a cell two blobs share counts twice)"
    if pairs:
        count += "\nred T: target column \u2190 its driver;  blue D: a driver"
    ax.set_title(count, fontsize=10)

    # The histogram shows the column that lost most cells, against its deciding values.
    lost = punched.isna().sum()
    col = lost.idxmax()
    key = keys[col] if order != "data" else data[col]
    missing = punched[col].isna()
    bins = np.linspace(key.min(), key.max(), 25)
    hx.hist(
        [key[~missing], key[missing]],
        bins=bins,
        stacked=True,
        color=["0.75", "black"],
        label=["kept", "made missing"],
    )
    what = {"driver": f"driver {pairs.get(col, col)}", "own": col, "data": col}[order]
    hx.set_xlabel(f"value of {what} (standardised)")
    hx.set_ylabel("rows")
    hx.set_title(f"cells of {col}: kept and missing", fontsize=10)
    hx.legend(frameon=False)
    fig.suptitle(f"{title}: {RATE:.0%} of the standardised wine table (seed {SEED})")
    fig.savefig(IMG / f"{file}.png", dpi=80)
    plt.close(fig)


def bias_table(data, results):
    """Per column: (mean of the remaining values - true mean) / SD, blank if nothing lost."""
    names = list(results)
    lines = ["| column | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
    for col in data.columns:
        cells = []
        for punched in results.values():
            lost = int(punched[col].isna().sum())
            if lost:
                shift = (punched[col].mean() - data[col].mean()) / data[col].std()
                cells.append(f"{shift:+.2f} ({lost})")
            else:
                cells.append("·")
        lines.append(f"| {col} | " + " | ".join(cells) + " |")
    means = []
    for punched in results.values():
        lossy = punched.columns[punched.isna().any()]
        shifts = (punched[lossy].mean() - data[lossy].mean()) / data[lossy].std()
        means.append(f"{shifts.abs().mean():.2f}")
    lines.append("| mean of \\|shift\\| | " + " | ".join(means) + " |")
    return "\n".join(lines)


def main():
    IMG.mkdir(exist_ok=True)
    data = load()
    rows, cols = data.shape
    target_count = math.ceil(rows * cols * RATE)
    results = {}
    sections = []
    for file, title, make, order, text in MECHANISMS:
        if make is None:
            n_missing = int(results["MAR GM"].isna().sum().sum())
            punched = mcar(data, n_missing, SEED)
        else:
            punched = make()(data, RATE)
        results[title.split(" (")[0]] = punched
        keys, pairs = deciding_values(data, punched, order)
        check_order(title, data, punched, keys, pairs)
        draw(file, title, data, punched, keys, pairs, order, target_count)
        print(f"wrote {IMG / file}.png")
        section = f"## {title}\n\n{text}\n\n![{title}](img/{file}.png)\n"
        if file in AFTER:
            section += f"\n{AFTER[file]}\n"
        sections.append(section)
    page = GALLERY_HEAD.format(rows=rows, cols=cols, rate=f"{RATE:.0%}", seed=SEED)
    page += "\n".join(sections)
    page += BIAS_HEAD + bias_table(data, results) + "\n" + BIAS_TAIL
    (DOCS / "gallery.md").write_text(page)
    print(f"wrote {DOCS / 'gallery.md'}")


GALLERY_HEAD = """# Gallery: every mechanism on the same table

<!-- Written by docs/figures.py (`make figures`); edit the script, not this page. -->

The table is scikit-learn's bundled wine data ({rows} wines, {cols} measurements), each
column standardised to mean 0 and SD 1. Every mechanism punches {rate} of its cells
(seed {seed}). In each mask a column of the picture is a column of the table and black
marks a cell that went missing. The cells of a column are ordered by the values that decide
them, so that the mechanism can be seen:

- MAR: by the values of the column's **driver** (the untouched column it correlates with
  most). Target columns are marked `T: target ← driver` in red, drivers `D:` in blue.
- MNAR GM, MAX, MIN: by the column's **own** values.
- MNAR BLOCK, blob and MCAR: in data order, since place is what decides there.

The histogram beside each mask shows, for the column that lost most cells, the deciding
values of the cells that stayed and of those that went missing. To compare the mechanisms
(where the rate goes, what the parameters change, what each does to an imputer), see
[choosing a mechanism](choosing.md).

"""

BIAS_HEAD = """
## How far the means move

For each column, (mean of the values that remain − true mean) / SD, and in brackets how
many of its {n} cells went missing; `·` where the column lost nothing. MAR and MNAR's MAX
and MIN move the means of the columns they touch by a third of an SD up to a whole SD, which
is what makes them hard for imputation methods. MNAR GM takes the middle of each column, so
its means stay put while the spread of what remains grows. MCAR leaves every mean close;
BLOCK and blob move single columns a little, by where their patterns happen to fall.

""".replace("{n}", "178")

BIAS_TAIL = """
Regenerate this page and its figures with `make figures`.
"""


if __name__ == "__main__":
    main()
