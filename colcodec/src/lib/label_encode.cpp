#include "label_encode.hpp"

namespace colcodec {

std::pair<std::vector<double>, Encoder> label_encode(const std::vector<std::string>&) {
    return {};
}

}  // namespace colcodec
