#pragma once

#include <cstddef>
#include <vector>

namespace nanpunch {

// One cell of a Matrix: (row index, column index).
struct Cell {
    std::size_t row;
    std::size_t col;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Row-major rows x cols table of doubles; NaN marks a missing cell.
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
        : rows_(rows), cols_(cols), values_(rows * cols, fill) {}

    [[nodiscard]] std::size_t rows() const noexcept { return rows_; }
    [[nodiscard]] std::size_t cols() const noexcept { return cols_; }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }

    [[nodiscard]] double* data() noexcept { return values_.data(); }
    [[nodiscard]] const double* data() const noexcept { return values_.data(); }

    [[nodiscard]] double& operator()(std::size_t r, std::size_t c) noexcept {
        return values_[r * cols_ + c];
    }
    [[nodiscard]] double operator()(std::size_t r, std::size_t c) const noexcept {
        return values_[r * cols_ + c];
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<double> values_;
};

}  // namespace nanpunch
