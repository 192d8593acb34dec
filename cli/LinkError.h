#pragma once

#include <stdexcept>
#include <string>

namespace vek {

// A transfer or read that ended in the window's error report: its title ("ERRO #0x02") and
// its text on one line, the counters and the packet where it stopped included.
class LinkError : public std::runtime_error {
  public:
    LinkError(std::string title, const std::string& text)
        : std::runtime_error(text), title_(std::move(title)) {}
    const std::string& title() const { return title_; }

  private:
    std::string title_;
};

}  // namespace vek
