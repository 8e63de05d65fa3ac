#include "util/flags.hpp"

#include "util/text.hpp"

namespace util {
namespace {

// A double-quoted string with backslash escapes, as the listing shows a default.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up do not turn negative and get escaped; UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string& FlagSet::String(const std::string& name, const std::string& default_value,
                             const std::string& usage) {
  Flag& flag = flags_[name];
  flag = Flag{usage, default_value, default_value};
  return flag.Value;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t" + flag.Usage;
    if (!flag.DefaultValue.empty()) out += " (default " + Quote(flag.DefaultValue) + ")";
    out += "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  return "Usage of " + program_ + ":\n" + Defaults();
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed result;
  auto fail = [&](const std::string& line) {
    result.Outcome = Outcome::Error;
    result.Message = line + "\n" + Usage();
    return result;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t minuses = 1;
    if (word[1] == '-') {
      minuses = 2;
      if (word.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = word.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    bool has_value = false;
    std::string value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        result.Outcome = Outcome::Help;
        result.Message = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];  // the next word is the value, even when it looks like an option
    }
    it->second.Value = value;
  }
  result.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

}  // namespace util
