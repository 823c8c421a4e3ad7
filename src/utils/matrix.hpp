#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace nanpunch {

// One cell of a Matrix: (row index, column index).
struct Cell {
    std::size_t row;
    std::size_t col;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Row-major rows x cols table of doubles; NaN marks a missing cell. A matrix
// either owns its values or, made with view(), works on storage that belongs
// to someone else (the result array of a call), so that the values need not
// be copied out once the work is done. Copies always own their values.
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
        : rows_(rows), cols_(cols), values_(rows * cols, fill), data_(values_.data()) {}

    // A matrix over rows x cols doubles at `storage`, which must outlive it.
    static Matrix view(std::size_t rows, std::size_t cols, double* storage) noexcept {
        Matrix matrix;
        matrix.rows_ = rows;
        matrix.cols_ = cols;
        matrix.data_ = storage;
        return matrix;
    }

    Matrix(const Matrix& other)
        : rows_(other.rows_),
          cols_(other.cols_),
          values_(other.data_, other.data_ + other.size()),
          data_(values_.data()) {}
    Matrix& operator=(const Matrix& other) {
        if (this != &other) *this = Matrix(other);
        return *this;
    }
    // Moving a vector keeps its buffer, so data_ stays valid for owned values.
    Matrix(Matrix&& other) noexcept
        : rows_(std::exchange(other.rows_, 0)),
          cols_(std::exchange(other.cols_, 0)),
          values_(std::move(other.values_)),
          data_(std::exchange(other.data_, nullptr)) {}
    Matrix& operator=(Matrix&& other) noexcept {
        if (this != &other) {
            rows_ = std::exchange(other.rows_, 0);
            cols_ = std::exchange(other.cols_, 0);
            values_ = std::move(other.values_);
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    ~Matrix() = default;

    [[nodiscard]] std::size_t rows() const noexcept { return rows_; }
    [[nodiscard]] std::size_t cols() const noexcept { return cols_; }
    [[nodiscard]] std::size_t size() const noexcept { return rows_ * cols_; }

    [[nodiscard]] double* data() noexcept { return data_; }
    [[nodiscard]] const double* data() const noexcept { return data_; }

    [[nodiscard]] double& operator()(std::size_t r, std::size_t c) noexcept {
        return data_[r * cols_ + c];
    }
    [[nodiscard]] double operator()(std::size_t r, std::size_t c) const noexcept {
        return data_[r * cols_ + c];
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<double> values_;
    double* data_ = nullptr;
};

}  // namespace nanpunch
