#include "mnar.hpp"

#include "generators/common/errors.hpp"
#include "utils/float_text.hpp"

namespace nanpunch {

MNAR MNAR::new_(std::string_view mode, std::optional<double> mean,
                std::optional<double> variance,
                std::optional<std::pair<double, double>> block_size,
                std::optional<std::size_t> n_blobs, double max_missing_per_column,
                std::optional<std::uint64_t> random_seed, const WarnSink& sink) {
    const Mode parsed = Mode::new_(mode, mean, variance, block_size, n_blobs, sink);
    return MNAR{parsed, max_missing_per_column, build_rng(random_seed)};
}

std::string MNAR::repr() const {
    switch (mode.kind) {
        case Mode::Kind::GM:
            return "MNAR[" + format_float(mode.mean) + "]";
        case Mode::Kind::MAX:
            return "MNAR[MAX]";
        case Mode::Kind::MIN:
            return "MNAR[MIN]";
        case Mode::Kind::BLOCK:
            return "MNAR[Blocks(" + format_float(mode.block_size.first) + ", " +
                   format_float(mode.block_size.second) + ")]";
        case Mode::Kind::BLOB:
            return "MNAR[Blobs(" + std::to_string(mode.n_blobs) + ")]";
    }
    return {};
}

void MNAR::drop(Matrix&, double, const WarnSink&) {
    throw InternalFailure("MNAR calls are not implemented yet");
}

}  // namespace nanpunch
