#pragma once
// Command-line options in the usual single-hyphen style: -name value, -name=value, with a
// double hyphen accepted too. Parsing stops at the first word that is not an option, and after
// a lone "--". All options take a string value.

#include <map>
#include <string>
#include <vector>

namespace util {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    FlagSet::Outcome Outcome = FlagSet::Outcome::Ok;
    std::string Message;            // text for standard error: error line, title and listing
    std::vector<std::string> Rest;  // the words after the options
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option; its value is reachable through the returned reference, which stays
  // valid for the life of the set.
  std::string& String(const std::string& name, const std::string& default_value,
                      const std::string& usage);

  // Parses the words after the program name. Help and errors leave their text in `Message`.
  Parsed Parse(const std::vector<std::string>& args);

  // The listing of every option in name order.
  std::string Defaults() const;
  // "Usage of <program>:" and the listing.
  std::string Usage() const;

 private:
  struct Flag {
    std::string Usage;
    std::string DefaultValue;
    std::string Value;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace util
