"""Writes docs/choosing.md, the guide to choosing a mechanism, and its pictures.

Everything is measured on scikit-learn's bundled breast-cancer data (569 tumours, 30
measurements, standardised to mean 0 and SD 1; no download): where the rate goes (per column
and, for BLOCK and blob, per row), what each parameter changes, and what every mechanism does
to three scikit-learn imputers. Writes docs/img/choosing_*.png and docs/choosing.md. Run with
`make figures` (about two minutes on two cores; the imputers run in two processes). Needs
matplotlib, pandas and scikit-learn 1.2 or newer (the `demo` extra).

The page holds Python examples whose printed numbers this script fills in from its own
measurements; `make docs` (docs/check_examples.py) runs them afresh and checks that they print
the same, so a page that no longer matches the library fails there.
"""

import math
import multiprocessing
import os
import warnings
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import matplotlib
import nanpunch
import numpy as np
from sklearn.datasets import load_breast_cancer

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

DOCS = Path(__file__).resolve().parent
IMG = DOCS / "img"
DPI = 60
RATES = (0.1, 0.2, 0.4)
SEED = 0  # one call per picture: the profiles, the sweeps
PROFILE_SEEDS = 200  # the per-row and per-column averages of BLOCK and blob
IMPUTE_SEEDS = 5  # the imputer table: every cell a mean over these seeds
SWEEP_RATE = 0.2

# name, anchor of its picture in the gallery, generator for (seed, **parameters); None: MCAR
MECHANISMS = {
    "MAR GM": ("mar-gm", lambda seed, **kw: nanpunch.MAR(mode="GM", random_seed=seed, **kw)),
    "MAR MAX": ("mar-max", lambda seed, **kw: nanpunch.MAR(mode="MAX", random_seed=seed, **kw)),
    "MAR MIN": ("mar-min", lambda seed, **kw: nanpunch.MAR(mode="MIN", random_seed=seed, **kw)),
    "MNAR GM": ("mnar-gm", lambda seed, **kw: nanpunch.MNAR(mode="GM", random_seed=seed, **kw)),
    "MNAR MAX": ("mnar-max", lambda seed, **kw: nanpunch.MNAR(mode="MAX", random_seed=seed, **kw)),
    "MNAR MIN": ("mnar-min", lambda seed, **kw: nanpunch.MNAR(mode="MIN", random_seed=seed, **kw)),
    "MNAR BLOCK": (
        "mnar-block",
        lambda seed, **kw: nanpunch.MNAR(mode="BLOCK", random_seed=seed, **kw),
    ),
    "MNAR blob": (
        "mnar-blob",
        lambda seed, **kw: nanpunch.MNAR(mode="blob", random_seed=seed, **kw),
    ),
    "MCAR": ("mcar-numpy-for-contrast", None),
}
IMPUTERS = ("mean", "kNN", "iterative")


def load():
    cancer = load_breast_cancer()
    data = cancer.data
    return (data - data.mean(axis=0)) / data.std(axis=0), [str(n) for n in cancer.feature_names]


def mcar(data, rate, seed):
    """ceil(rate × cells) cells chosen uniformly (the recipe of docs/recipes.md)."""
    out = np.array(data, dtype=float)
    n = math.ceil(rate * out.size)
    out.flat[np.random.default_rng(seed).choice(out.size, n, replace=False)] = np.nan
    return out


def punch(name, data, rate, seed, **params):
    make = MECHANISMS[name][1]
    return mcar(data, rate, seed) if make is None else make(seed, **params)(data, rate)


def drivers(data, targets):
    """MAR's pairs: each target's driver is the untouched column it correlates with most."""
    corr = np.abs(np.corrcoef(data, rowvar=False))
    others = [c for c in range(data.shape[1]) if c not in targets]
    return {t: others[int(np.argmax(corr[t, others]))] for t in targets}


def ranks(data):
    """Each cell's rank within its column, 0 for the smallest value, 1 for the largest."""
    return data.argsort(axis=0).argsort(axis=0) / (data.shape[0] - 1)


def mean_run(mask, axis):
    """The mean length of the runs of missing cells down the columns (0) or along the rows (1)."""
    lines = mask.T if axis == 0 else mask
    lengths = []
    for line in lines:
        edges = np.diff(np.concatenate([[0], line.astype(np.int8), [0]]))
        lengths.extend(np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1))
    return float(np.mean(lengths))


# ---------------------------------------------------------------- where the rate goes


def column_profiles(data):
    """One call per mechanism and rate (seed SEED): its mask."""
    return {
        (name, rate): np.isnan(punch(name, data, rate, SEED))
        for name in MECHANISMS
        for rate in RATES
    }


def draw_columns(data, masks):
    cols = data.shape[1]
    fig, axes = plt.subplots(
        len(MECHANISMS),
        len(RATES),
        figsize=(12, 1.3 * len(MECHANISMS) + 0.8),
        sharex=True,
        sharey=True,
        constrained_layout=True,
    )
    for i, name in enumerate(MECHANISMS):
        for j, rate in enumerate(RATES):
            ax, mask = axes[i, j], masks[name, rate]
            share = mask.mean(axis=0)
            colors = ["tab:red" if name.startswith("MAR") else "0.35"] * cols
            ax.bar(range(cols), share, width=0.8, color=colors)
            if name.startswith("MAR"):
                pairs = drivers(data, list(np.flatnonzero(share)))
                used = sorted(set(pairs.values()))
                ax.plot(used, [0.04] * len(used), "^", color="tab:blue", markersize=4)
            ax.axhline(rate, color="0.5", linewidth=0.8, linestyle="--")
            touched = int((share > 0).sum())
            ax.set_title(
                f"{name} {rate:.0%}: got {mask.mean():.2%}, {touched} of {cols} columns",
                fontsize=9,
            )
            ax.set_ylim(0, 1)
            ax.set_xticks(range(0, cols, 5))
    for ax in axes[:, 0]:
        ax.set_ylabel("share lost")
    fig.supxlabel("column, in table order (0 = mean radius … 29 = worst fractal dimension)")
    fig.suptitle(
        f"Share of each column that went missing, one call each (seed {SEED}); dashed: the "
        "rate asked\nMAR: red bars are target columns, blue triangles mark their drivers",
        fontsize=11,
    )
    fig.savefig(IMG / "choosing_columns.png", dpi=DPI)
    plt.close(fig)


def spatial_profiles(data):
    """BLOCK and blob: the share of each row and of each column missing, mean of many seeds."""
    out = {}
    for name in ("MNAR BLOCK", "MNAR blob"):
        for rate in RATES:
            rows, cols = np.zeros(data.shape[0]), np.zeros(data.shape[1])
            for seed in range(PROFILE_SEEDS):
                mask = np.isnan(punch(name, data, rate, seed))
                rows += mask.mean(axis=1)
                cols += mask.mean(axis=0)
            out[name, rate] = (rows / PROFILE_SEEDS, cols / PROFILE_SEEDS)
    return out


def draw_rows(profiles):
    fig, axes = plt.subplots(2, 2, figsize=(12, 6.5), sharey=True, constrained_layout=True)
    for j, name in enumerate(("MNAR BLOCK", "MNAR blob")):
        for rate, color in zip(RATES, ("tab:green", "tab:orange", "tab:purple")):
            rows, cols = profiles[name, rate]
            axes[0, j].plot(rows, color=color, linewidth=1, label=f"rate {rate:.0%}")
            axes[1, j].plot(cols, "o-", color=color, markersize=3, label=f"rate {rate:.0%}")
            for ax in axes[:, j]:
                ax.axhline(rate, color=color, linewidth=0.6, linestyle="--")
        axes[0, j].set_title(f"{name}: share of each row missing", fontsize=10)
        axes[1, j].set_title(f"{name}: share of each column missing", fontsize=10)
        axes[0, j].set_xlabel("row, in data order (0 at the left)")
        axes[1, j].set_xlabel("column, in table order")
        axes[0, j].legend(frameon=False, fontsize=9, loc="upper center")
    for ax in axes[:, 0]:
        ax.set_ylabel(f"share lost, mean of {PROFILE_SEEDS} seeds")
    axes[0, 0].set_ylim(0, 1)
    fig.suptitle("Where BLOCK and blob put their cells (dashed: the rate asked)", fontsize=11)
    fig.savefig(IMG / "choosing_rows.png", dpi=DPI)
    plt.close(fig)


# ---------------------------------------------------------------- parameter sweeps

SWEEPS = [  # file, mechanism, parameter, values, how the rows of each mask are ordered
    ("choosing_sweep_mean", "MNAR GM", "mean", (0.1, 0.5, 0.9), "own"),
    ("choosing_sweep_variance", "MNAR GM", "variance", (0.0, 0.1, 0.3), "own"),
    (
        "choosing_sweep_block_size",
        "MNAR BLOCK",
        "block_size",
        ((0.05, 0.5), (0.5, 0.5), (0.5, 0.05)),
        "data",
    ),
    ("choosing_sweep_n_blobs", "MNAR blob", "n_blobs", (1, 3, 20), "data"),
]


def sweep_numbers(data, parameter, mask):
    """What the one-sentence reading of each panel quotes."""
    if parameter == "mean":
        rank = ranks(data)
        return {"median_rank": float(np.median(rank[mask]))}
    if parameter == "variance":
        rank = ranks(data)[mask]
        return {
            "middle": float(np.mean((rank >= 0.25) & (rank <= 0.75))),
            "ends": float(np.mean((rank < 0.05) | (rank > 0.95))),
        }
    if parameter == "block_size":
        return {"down": mean_run(mask, 0), "along": mean_run(mask, 1)}
    return {"missing": int(mask.sum()), "rows": int(mask.any(axis=1).sum())}


def sweep_label(parameter, numbers):
    if parameter == "mean":
        return f"median rank of a lost cell {numbers['median_rank']:.2f}"
    if parameter == "variance":
        return f"{numbers['middle']:.0%} in the middle half, {numbers['ends']:.0%} in the ends"
    if parameter == "block_size":
        return f"gaps: {numbers['down']:.1f} rows down, {numbers['along']:.1f} columns along"
    return f"{numbers['missing']} cells missing, {numbers['rows']} rows touched"


def sweeps(data):
    results = {}
    target = math.ceil(data.size * SWEEP_RATE)
    own = np.argsort(data, axis=0, kind="stable")
    for file, name, parameter, values, order in SWEEPS:
        fig, axes = plt.subplots(1, len(values), figsize=(12, 3.6), constrained_layout=True)
        for ax, value in zip(axes, values):
            mask = np.isnan(punch(name, data, SWEEP_RATE, SEED, **{parameter: value}))
            numbers = sweep_numbers(data, parameter, mask)
            results[parameter, value] = numbers
            shown = np.take_along_axis(mask, own, axis=0) if order == "own" else mask
            ax.imshow(shown, cmap="Greys", aspect="auto", interpolation="nearest", vmin=0, vmax=1)
            ax.set_title(f"{parameter}={value}\n{sweep_label(parameter, numbers)}", fontsize=10)
            ax.set_xticks([])
            ax.set_yticks([])
        axes[0].set_ylabel(
            "each column ordered by its own value,\nsmallest at top"
            if order == "own"
            else "rows in data order"
        )
        fig.suptitle(
            f"{name}, {SWEEP_RATE:.0%} of the table ({target} cells), seed {SEED}; "
            "black: missing; one column of the picture per column of the table",
            fontsize=10,
        )
        fig.savefig(IMG / f"{file}.png", dpi=DPI)
        plt.close(fig)
    return results


# ---------------------------------------------------------------- the effect on imputers


def make_imputer(name):
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer

    if name == "mean":
        return SimpleImputer(strategy="mean", keep_empty_features=True)
    if name == "kNN":
        return KNNImputer(n_neighbors=5, keep_empty_features=True)
    return IterativeImputer(max_iter=10, random_state=0, keep_empty_features=True)


def score(task):
    """RMSE of each imputer on the cells one call removed (in SDs of their columns)."""
    from threadpoolctl import threadpool_limits

    data, holed = task
    new = np.isnan(holed) & ~np.isnan(data)
    scores = []
    for name in IMPUTERS:
        # one BLAS thread: on a table this small more threads only wait for each other
        with threadpool_limits(1), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # IterativeImputer may stop before converging
            filled = make_imputer(name).fit_transform(holed)
        scores.append(float(np.sqrt(np.mean((filled[new] - data[new]) ** 2))))
    return scores


def imputer_scores(data):
    """Mean over IMPUTE_SEEDS seeds of each imputer's RMSE, per mechanism and rate."""
    keys = [(n, r, s) for n in MECHANISMS for r in RATES for s in range(IMPUTE_SEEDS)]
    tasks = [(data, punch(n, data, r, s)) for n, r, s in keys]  # punched here, imputed there
    workers = min(2, os.cpu_count() or 1)
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        scores = list(pool.map(score, tasks))
    table = {}
    for (name, rate, _), row in zip(keys, scores):
        table.setdefault((name, rate), []).append(row)
    return {key: dict(zip(IMPUTERS, np.mean(rows, axis=0))) for key, rows in table.items()}


def draw_imputers(scores):
    names = list(MECHANISMS)
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.6), sharey=True, constrained_layout=True)
    x = np.arange(len(names))
    for ax, imputer in zip(axes, IMPUTERS):
        for k, (rate, color) in enumerate(zip(RATES, ("tab:green", "tab:orange", "tab:purple"))):
            values = [scores[name, rate][imputer] for name in names]
            ax.bar(x + (k - 1) * 0.27, values, width=0.27, color=color, label=f"{rate:.0%}")
        ax.set_xticks(x)
        ax.set_xticklabels(names, rotation=50, ha="right", rotation_mode="anchor", fontsize=9)
        ax.set_title(f"{imputer} imputation", fontsize=10)
        ax.grid(axis="y", color="0.85")
        ax.set_axisbelow(True)
    axes[0].set_ylabel("RMSE on the removed cells (column SDs)")
    axes[0].legend(title="rate", frameon=False, fontsize=9)
    fig.suptitle(
        f"How well three scikit-learn imputers restore what each mechanism removed "
        f"(mean of {IMPUTE_SEEDS} seeds)",
        fontsize=11,
    )
    fig.savefig(IMG / "choosing_imputers.png", dpi=DPI)
    plt.close(fig)


# ---------------------------------------------------------------- the page


def rates_table(masks, cols):
    head = "| mechanism | " + " | ".join(f"{r:.0%} asked" for r in RATES) + " |"
    lines = [head, "|---|" + "---|" * len(RATES)]
    for name in MECHANISMS:
        cells = []
        for rate in RATES:
            share = masks[name, rate].mean(axis=0)
            cells.append(
                f"{masks[name, rate].mean():.2%}, {int((share > 0).sum())} of {cols} columns, "
                f"{share.min():.0%}–{share.max():.0%} each"
            )
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def decision_table():
    rows = [
        (
            "Values go missing **at random given other columns**: whether a cell is missing "
            "depends on another column that stays observed (older patients skip a test)",
            ["MAR MAX", "MAR MIN", "MAR GM"],
            "The target columns lose cells in the rows singled out by a correlated driver: "
            "`MAX` the smallest driver values, `MIN` the largest, `GM` those nearest a quantile",
        ),
        (
            "Values go missing **because they are low** (below a detection limit)",
            ["MNAR MAX"],
            "Each column loses its smallest values first (`MAX` takes the smallest)",
        ),
        (
            "Values go missing **because they are high** (a saturated sensor, censored top)",
            ["MNAR MIN"],
            "Each column loses its largest values first (`MIN` takes the largest)",
        ),
        (
            "Values go missing **because they are central**, or near any chosen quantile (normal "
            "results not written down)",
            ["MNAR GM"],
            "Each column loses the values nearest its `mean` quantile; `variance` widens the band",
        ),
        (
            "**Contiguous gaps**: neighbouring columns fail together for a stretch of neighbouring "
            "rows (sensors down, rows in time order)",
            ["MNAR BLOCK"],
            "Rectangles of neighbouring cells, shaped by `block_size`; the exact rate",
        ),
        (
            "**Localised damage**: irregular patches around a few places (a stain on a sheet, a "
            "faulty region of a plate)",
            ["MNAR blob"],
            "Blobs grown around random centres; the count is not exact and the edges fill first",
        ),
        (
            "Nothing to do with the values (the easy baseline)",
            ["MCAR"],
            "A one-liner with NumPy, not part of nanpunch",
        ),
    ]
    lines = ["| The benchmark asks about | Mechanism | Why | Picture |", "|---|---|---|---|"]
    for question, names, why in rows:
        mechanisms = ", ".join(names)
        pictures = ", ".join(f"[{n}](gallery.md#{MECHANISMS[n][0]})" for n in names)
        lines.append(f"| {question} | {mechanisms} | {why} | {pictures} |")
    return "\n".join(lines)


def imputer_table(scores):
    head = (
        "| mechanism | "
        + " | ".join(f"{imp} {rate:.0%}" for imp in IMPUTERS for rate in RATES)
        + " |"
    )
    lines = [head, "|---|" + "---:|" * (len(IMPUTERS) * len(RATES))]
    for name in MECHANISMS:
        cells = []
        for imp in IMPUTERS:
            for rate in RATES:
                value = scores[name, rate][imp]
                best = min(scores[name, rate].values())
                text = f"{value:.2f}"
                cells.append(f"**{text}**" if f"{best:.2f}" == text else text)
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def imputer_reading(scores):
    """The facts the reading quotes, measured (the explanations are in the page text)."""
    mean_over_rates = {
        (name, imp): float(np.mean([scores[name, r][imp] for r in RATES]))
        for name in MECHANISMS
        for imp in IMPUTERS
    }
    facts = []
    for imp in IMPUTERS:
        ranked = sorted(MECHANISMS, key=lambda n: -mean_over_rates[n, imp])
        hardest = ", ".join(f"{n} ({mean_over_rates[n, imp]:.2f})" for n in ranked[:3])
        easiest = ", ".join(f"{n} ({mean_over_rates[n, imp]:.2f})" for n in ranked[-2:])
        facts.append(f"- **{imp}**: hardest {hardest}; easiest {easiest}.")
    mean_wins = [
        f"{name} at {rate:.0%}"
        for name in MECHANISMS
        for rate in RATES
        if scores[name, rate]["mean"] < scores[name, rate]["iterative"]
    ]
    facts.append(
        "- Mean imputation beats iterative imputation in "
        + (", ".join(mean_wins) if mean_wins else "no case")
        + "."
    )
    return "\n".join(facts), mean_over_rates


def hardest_for(scores, imputer, rate):
    return max(MECHANISMS, key=lambda n: scores[n, rate][imputer])


def main():
    IMG.mkdir(exist_ok=True)
    data, names = load()
    rows, cols = data.shape

    print("where the rate goes", flush=True)
    masks = column_profiles(data)
    draw_columns(data, masks)
    profiles = spatial_profiles(data)
    draw_rows(profiles)

    print("parameter sweeps", flush=True)
    swept = sweeps(data)

    print(
        f"imputers: {len(MECHANISMS) * len(RATES) * IMPUTE_SEEDS} punched tables x "
        f"{len(IMPUTERS)} imputers",
        flush=True,
    )
    scores = imputer_scores(data)
    draw_imputers(scores)

    # what the checked examples print
    mar = masks["MAR MAX", 0.2]
    lost = mar.sum(axis=0)
    mar_lost = ", ".join(f"{names[c]} {int(lost[c])}" for c in np.flatnonzero(lost))
    blob_rates = " ".join(f"{masks['MNAR blob', r].mean():.2%}" for r in RATES)
    blob_rows = profiles["MNAR blob", 0.2][0]
    block_rows = profiles["MNAR BLOCK", 0.2][0]
    middle = slice(rows // 2 - 50, rows // 2 + 50)
    edges = (
        f"blob: first 5 rows {blob_rows[:5].mean():.2f}, middle {blob_rows[middle].mean():.2f}, "
        f"last 5 rows {blob_rows[-5:].mean():.2f}"
    )
    block_edges = (
        f"BLOCK: first 5 rows {block_rows[:5].mean():.2f}, middle "
        f"{block_rows[middle].mean():.2f}, last 5 rows {block_rows[-5:].mean():.2f}"
    )
    variance = " ".join(
        f"{v}: {swept['variance', v]['middle']:.2f}/{swept['variance', v]['ends']:.2f}"
        for v in (0.0, 0.1, 0.3)
    )
    hardest = hardest_for(scores, "iterative", 0.1)
    assert hardest != "MCAR", "the page's example recomputes a nanpunch mechanism"
    row = " ".join(f"{imp} {scores[hardest, 0.1][imp]:.2f}" for imp in IMPUTERS)
    reading, mean_over_rates = imputer_reading(scores)
    tenth = rows // 10
    ordered = np.sort(data, axis=0)
    centred = data - data.mean(axis=0)
    skews = (centred**3).mean(axis=0) / data.std(axis=0) ** 3
    hardest_overall = max(MECHANISMS, key=lambda n: mean_over_rates[n, "iterative"])

    def sweep(parameter, value, key):
        return swept[parameter, value][key]

    page = PAGE.format(
        rows=rows,
        cols=cols,
        seed=SEED,
        profile_seeds=PROFILE_SEEDS,
        impute_seeds=IMPUTE_SEEDS,
        decision_table=decision_table(),
        rates_table=rates_table(masks, cols),
        mar_lost=mar_lost,
        mar_targets=int((lost > 0).sum()),
        mar_share=f"{mar.mean():.2%}",
        blob_rates=blob_rates,
        edges=edges,
        block_edges=block_edges,
        target=math.ceil(data.size * SWEEP_RATE),
        mean_low=sweep("mean", 0.1, "median_rank"),
        mean_mid=sweep("mean", 0.5, "median_rank"),
        mean_high=sweep("mean", 0.9, "median_rank"),
        var0_middle=sweep("variance", 0.0, "middle"),
        var1_middle=sweep("variance", 0.1, "middle"),
        var1_ends=sweep("variance", 0.1, "ends"),
        var3_middle=sweep("variance", 0.3, "middle"),
        var3_ends=sweep("variance", 0.3, "ends"),
        variance=variance,
        tall_down=sweep("block_size", (0.05, 0.5), "down"),
        tall_along=sweep("block_size", (0.05, 0.5), "along"),
        square_down=sweep("block_size", (0.5, 0.5), "down"),
        square_along=sweep("block_size", (0.5, 0.5), "along"),
        flat_down=sweep("block_size", (0.5, 0.05), "down"),
        flat_along=sweep("block_size", (0.5, 0.05), "along"),
        blobs1=sweep("n_blobs", 1, "missing"),
        blobs3=sweep("n_blobs", 3, "missing"),
        blobs20=sweep("n_blobs", 20, "missing"),
        blobs1_rows=sweep("n_blobs", 1, "rows"),
        blobs20_rows=sweep("n_blobs", 20, "rows"),
        imputer_table=imputer_table(scores),
        reading=reading,
        hardest=hardest,
        hardest_class=hardest.split()[0],
        hardest_mode=hardest.split()[1],
        hardest_row=row,
        hardest_overall=hardest_overall,
        edge_mcar=mean_over_rates["MCAR", "iterative"] / mean_over_rates["MCAR", "mean"],
        edge_block=mean_over_rates["MNAR BLOCK", "iterative"]
        / mean_over_rates["MNAR BLOCK", "mean"],
        edge_blob=mean_over_rates["MNAR blob", "iterative"] / mean_over_rates["MNAR blob", "mean"],
        skew=float(np.median(skews)),
        right=int((skews > 0).sum()),
        top=float(np.median(ordered[-tenth:].mean(axis=0))),
        bottom=float(-np.median(ordered[:tenth].mean(axis=0))),
    )
    (DOCS / "choosing.md").write_text(page)
    print(f"wrote {DOCS / 'choosing.md'} and docs/img/choosing_*.png")


PAGE = """# Choosing a mechanism

<!-- Written by docs/choosing.py (`make figures`); edit the script, not this page. -->

What a benchmark designer needs to know before picking a mechanism: which question each one
answers, where its missing cells go, what its parameters change, and what it does to an
imputer. Everything here is measured on scikit-learn's bundled breast-cancer data ({rows}
tumours, {cols} measurements), each column standardised to mean 0 and SD 1 (GM compares
values with a quantile of a column, see [limits](limits.md)). The
[gallery](gallery.md) shows each mechanism's mask on the wine data; this page compares them.

## Which mechanism for which question

{decision_table}

`MAX` and `MIN` are named the other way round from what they may suggest: `MAX` takes the
smallest values, `MIN` the largest. MAR's modes differ only in which driver values single out
the rows; the target columns are the same for the three modes with the same seed.

## Where the rate goes

One call per mechanism at 10 %, 20 % and 40 % (seed {seed}); each bar is the share of one
column that went missing, the dashed line the rate asked:

![Share of each column missing, per mechanism and rate](img/choosing_columns.png)

{rates_table}

Each cell: the share of the whole table that went missing, how many columns lost anything,
and the smallest and largest share of a column.

- **MAR concentrates the rate on a few columns.** k = ceil(columns × rate /
  `max_missing_per_column`) target columns, drawn at random, take the whole rate: with the
  default cap 0.8 that is 4, 8 and 15 of the {cols} columns at 10 %, 20 % and 40 %, each losing
  about rate × columns / k of its cells (75 %, 75 % and 80 % here, never much more than the
  cap). Every other column keeps all its values; the drivers (blue triangles) are among them.
- **MNAR's value modes spread the rate evenly**: every column loses the same share, give or
  take one cell.
- **BLOCK** hits exactly the rate, but leaves one guard column per call untouched and covers
  the columns unevenly; **blob** falls short of the rate (overlapping blobs) and hits some
  columns far harder than others. Both are about places, so their per-column shares vary
  from call to call; the averages below show where they lean.

Which columns lose cells under MAR at 20 %, and how many (the same for `GM`, `MAX` and `MIN`
with this seed)? A DataFrame gives the names directly; with an array:

```python
import nanpunch
import numpy as np
from sklearn.datasets import load_breast_cancer

cancer = load_breast_cancer()
data = (cancer.data - cancer.data.mean(axis=0)) / cancer.data.std(axis=0)
names = list(cancer.feature_names)

holed = nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.2)
lost = np.isnan(holed).sum(axis=0)
print(", ".join(f"{{names[c]}} {{lost[c]}}" for c in np.flatnonzero(lost)))  # {mar_lost}
print(f"{{np.isnan(holed).mean():.2%}}", np.count_nonzero(lost))  # {mar_share} {mar_targets}
```

With another seed other columns become targets; their number and their losses stay the same.
blob's shortfall, at the three rates:

```python
def blob(rate):  # a new generator for each call: each starts from seed 0
    return np.isnan(nanpunch.MNAR(mode="blob", random_seed=0)(data, rate)).mean()


print(" ".join(f"{{blob(rate):.2%}}" for rate in (0.1, 0.2, 0.4)))  # {blob_rates}
```

### BLOCK and blob: rows and columns

Where the spatial modes put their cells shows only over many calls: the share of each row
and of each column missing, averaged over {profile_seeds} seeds.

![Per-row and per-column profile of BLOCK and blob](img/choosing_rows.png)

- **blob piles its cells onto the first and last rows.** A blob places each cell by drawing
  a row from a Gaussian around its centre (SD a quarter of the rows) and a column from a
  narrower one (SD 5 % of the columns), and a draw that falls outside the table is clamped to
  its edge: every draw above the first row lands on the first row, every draw below the last
  row on the last. About a tenth of all draws fall off each end; the edge rows fill at once,
  and the ring search that replaces a repeated cell then fills the rows next to them.
  Columns are clamped too, but the column spread is narrow, so the edge columns get fewer
  cells than the middle, not more.
- **BLOCK seldom reaches the first rows and the first column, and the last rows less often
  than the middle.** A block covers a row only if it starts at or above it, and few blocks
  start near the top; a block that starts near the bottom is cut short, since its height is
  drawn up to the rows left below its top. Each call's guard column is drawn at random, so
  over many calls every column is spared now and then.

If the rows are in time order, blob removes the start and the end of the series far more
often than the middle (see [limits](limits.md#blob-cells-pile-up-on-the-first-and-last-rows)).
The same numbers, over {profile_seeds} seeds:

```python
def row_share(mode, seeds={profile_seeds}):
    calls = (nanpunch.MNAR(mode=mode, random_seed=s)(data, 0.2) for s in range(seeds))
    return np.mean([np.isnan(out).mean(axis=1) for out in calls], axis=0)


def edges(mode):
    share, middle = row_share(mode), slice(len(data) // 2 - 50, len(data) // 2 + 50)
    first, mid, last = share[:5].mean(), share[middle].mean(), share[-5:].mean()
    return f"{{mode}}: first 5 rows {{first:.2f}}, middle {{mid:.2f}}, last 5 rows {{last:.2f}}"


print(edges("blob"))  # {edges}
print(edges("BLOCK"))  # {block_edges}
```

## What the parameters do

Each row of pictures is one call per value at 20 % ({target} cells, seed {seed}), black
where a cell went missing.

**`mean`** (GM): a quantile position, not a mean. Each column of the picture is ordered by its
own values, smallest at the top:

![GM mean 0.1, 0.5, 0.9](img/choosing_sweep_mean.png)

The band of missing cells moves with `mean`: the lost cells' median rank within their column
is {mean_low:.2f}, {mean_mid:.2f} and {mean_high:.2f} at `mean` 0.1, 0.5 and 0.9 (0 the smallest
value, 1 the largest). In `MAR` the same quantile is taken of the target column and compared
with the driver's values.

**`variance`** (GM): a spread factor on the column's range (largest − smallest value), not a
variance:

![GM variance 0, 0.1, 0.3](img/choosing_sweep_variance.png)

With 0 every sample is the quantile itself and all lost cells lie in the middle half of their
column ({var0_middle:.0%}). A positive `variance` scatters the samples; a sample beyond the
column's range takes its smallest or largest value, so at 0.3 the band dissolves into the
ends: only {var3_middle:.0%} of the lost cells lie in the middle half and {var3_ends:.0%} among
the 5 % smallest and 5 % largest values of their column (0.1: {var1_middle:.0%} and
{var1_ends:.0%}). **`variance=0.3` turns GM into a mix of MAX, MIN and GM**, removing mostly
extremes. Shares of the lost cells in the middle half / in the ends:

```python
rank = data.argsort(axis=0).argsort(axis=0) / (len(data) - 1)
shares = []
for variance in (0.0, 0.1, 0.3):
    lost = np.isnan(nanpunch.MNAR(mode="GM", variance=variance, random_seed=0)(data, 0.2))
    middle = np.mean((rank[lost] >= 0.25) & (rank[lost] <= 0.75))
    ends = np.mean((rank[lost] < 0.05) | (rank[lost] > 0.95))
    shares.append(f"{{variance}}: {{middle:.2f}}/{{ends:.2f}}")
print(" ".join(shares))  # {variance}
```

**`block_size`** (BLOCK): `(width fraction, height fraction)` bound a block's width by that
share of the columns and its height by that share of the rows. Rows in data order:

![BLOCK block_size (0.05, 0.5), (0.5, 0.5), (0.5, 0.05)](img/choosing_sweep_block_size.png)

A gap (a run of missing cells) averages {tall_down:.1f} rows down a column and {tall_along:.1f}
columns along a row with `(0.05, 0.5)`: single columns out for long stretches, one sensor at
a time. The default `(0.5, 0.5)` gives large rectangles ({square_down:.1f} rows by
{square_along:.1f} columns); `(0.5, 0.05)` short bursts across many columns
({flat_down:.1f} rows by {flat_along:.1f} columns).

**`n_blobs`** (blob): blobs per call, sharing the target count:

![blob n_blobs 1, 3, 20](img/choosing_sweep_n_blobs.png)

One blob takes all {target} cells in one patch ({blobs1} cells missing, {blobs1_rows}
rows touched); more blobs scatter them, and since overlapping blobs count shared cells
twice, fewer cells go missing: {blobs3} with 3 blobs, {blobs20} with 20 ({blobs20_rows} rows
touched). With many blobs against few cells to remove the count errs the other way, see
[limits](limits.md#blob-counts-are-not-exact).

## What it does to an imputer

Every mechanism at 10 %, 20 % and 40 %, {impute_seeds} seeds each, imputed by scikit-learn's
`SimpleImputer` (column means), `KNNImputer` (5 neighbours) and `IterativeImputer` (10 rounds
of Bayesian ridge regression on the other columns); the score is the RMSE on the removed
cells, in SDs of their columns, averaged over the seeds. MCAR is the baseline.

![RMSE of three imputers per mechanism and rate](img/choosing_imputers.png)

{imputer_table}

Bold: the best of the three imputers at that rate. In short (mean RMSE over the three rates):

{reading}

How to read it:

- **MAR is what conditional imputers are made for.** The targets' values are predictable
  from their drivers and the other correlated columns, which all stay observed, so iterative
  imputation restores them well. Mean imputation does badly because MAR removes three
  quarters of a target column from one end (`MAX`, `MIN`) or the middle (`GM`) of its
  driver's range: the mean of what remains is far from the values that went.
- **MNAR MAX and MIN are hard for everyone**: they remove each column's extremes, which lie
  outside everything observed in that column; regression from correlated columns recovers
  part of them, the column mean none. **MIN is the hardest of all** on this data because
  {right} of its {cols} columns are skewed to the right (median skewness {skew:.1f}): the largest
  tenth of a column lies {top:.2f} SD above the mean (median over the columns), the smallest
  tenth only {bottom:.2f} SD below it. For the same reason `MAR MIN` (the rows with the largest
  driver values, and so mostly the largest target values) is harder than `MAR MAX` for kNN
  and iterative imputation. MIN is hardest at the lowest rate, where the removed values are
  the most extreme.
- **MNAR GM is the easy case**: it removes the values nearest each column's median, so
  even the column mean lies close to the truth (with `variance` > 0 it gets harder, since it
  then removes extremes too).
- **BLOCK and blob** remove neighbouring columns of the same rows together, so a row often
  lacks the very columns that would predict each other; iterative and kNN imputation lose
  part of their edge over the mean. Iterative imputation's RMSE is {edge_mcar:.0%} of mean
  imputation's under MCAR, {edge_block:.0%} under BLOCK and {edge_blob:.0%} under blob (means
  over the three rates). The mean itself does about as well as under MCAR: places, not
  values, decide what goes missing.

The hardest row at 10 % for iterative imputation, {hardest}, recomputed (one BLAS thread: on
a table this small more threads only wait for each other):

```python
import warnings

from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer
from threadpoolctl import threadpool_limits

imputers = {{
    "mean": lambda: SimpleImputer(strategy="mean", keep_empty_features=True),
    "kNN": lambda: KNNImputer(n_neighbors=5, keep_empty_features=True),
    "iterative": lambda: IterativeImputer(max_iter=10, random_state=0, keep_empty_features=True),
}}
rmse = {{name: [] for name in imputers}}
for seed in range({impute_seeds}):
    holed = nanpunch.{hardest_class}(mode="{hardest_mode}", random_seed=seed)(data, 0.1)
    new = np.isnan(holed)
    for name, imputer in imputers.items():
        with threadpool_limits(1), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # IterativeImputer may stop before converging
            filled = imputer().fit_transform(holed)
        rmse[name].append(np.sqrt(np.mean((filled[new] - data[new]) ** 2)))
print(" ".join(f"{{name}} {{np.mean(v):.2f}}" for name, v in rmse.items()))  # {hardest_row}
```

Over all three rates the hardest mechanism for iterative imputation is {hardest_overall}.

Regenerate this page and its pictures with `make figures`; `make docs` runs its examples.
"""


if __name__ == "__main__":
    main()
