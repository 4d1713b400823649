#include "UCMDLine.h"

#include <climits>

#include "UFileUtils.h"

namespace ashveil {

#ifdef _WIN32
TCommandLineSource ProcessCommandLineSource = SystemProcessCommandLine;
#else
TArgumentsSource ProcessArgumentsSource = SystemProcessArguments;
#endif

namespace {

constexpr size_t kErrorExcerptChars = 100;

bool StartsWithAZ(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameTextAZ(text.substr(0, prefix.size()), prefix);
}

// Decimal 32-bit integer with an optional sign and nothing else around it.
bool TryDecimalToInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// At most `count` characters of a UTF-8 text, never cutting a character apart
// (the excerpt ends up in a message box, where a torn sequence would show as
// a replacement mark).
std::string Utf8Prefix(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && chars++ == count) return text.substr(0, i);
  }
  return text;
}

// Unquoted folder values are accepted too: the program's path options hold
// folders, and without this an unquoted folder would fail the whole line.
bool NamesSomethingOnDisk(const std::string& path) {
  return FileExists(path) || DirectoryExists(path);
}

TProperty NewOption(const std::string& name, const std::string& description, TOptionKind kind) {
  TProperty p;
  p.Name = LowerAZ(name);
  p.Description = description;
  p.Kind = kind;
  return p;
}

}  // namespace

TCommandLineReader::TCommandLineReader() : ShowErrors(!CodeRunsInSharedLibrary()) {
#ifndef _WIN32
  // Every absolute path begins with "/" here, so a slash cannot also start an
  // option: "--wot-path /home/me/wot" must keep its value.
  AllowSlashPrefix = false;
#endif
}

TProperty TCommandLineReader::AddFlagOption(const std::string& name, const std::string& description,
                                            bool defaultValue, char abbreviation) {
  TProperty p = NewOption(name, description, okFlag);
  p.FlagValue = defaultValue;
  p.FlagDefault = defaultValue;
  p.Abbreviation = abbreviation;
  Options.push_back(p);
  return p;
}

void TCommandLineReader::AddStringOption(const std::string& name, const std::string& description,
                                         const std::string& defaultValue) {
  TProperty p = NewOption(name, description, okString);
  p.Value = defaultValue;
  Options.push_back(p);
}

void TCommandLineReader::AddFileOption(const std::string& name, const std::string& description,
                                       const std::string& defaultValue) {
  TProperty p = NewOption(name, description, okFile);
  p.Value = defaultValue;
  Options.push_back(p);
}

void TCommandLineReader::AddIntegerOption(const std::string& name, const std::string& description,
                                          int32_t defaultValue) {
  TProperty p = NewOption(name, description, okInteger);
  p.Value = std::to_string(defaultValue);
  p.IntValue = defaultValue;
  Options.push_back(p);
}

bool TCommandLineReader::ParseText(const std::string& text) {
  try {
    return DoParse(text);
  } catch (...) {
    return false;
  }
}

bool TCommandLineReader::ParseProcessCommandLine() {
#ifdef _WIN32
  return ParseRawCommandLine(ProcessCommandLineSource());
#else
  TStringArray words = ProcessArgumentsSource();
  if (words.empty()) return false;
  words.erase(words.begin());
  return ParseWords(words);
#endif
}

bool TCommandLineReader::ParseRawCommandLine(const std::string& raw) {
  if (raw.empty()) return false;
  std::string rest = raw;
  if (rest[0] == '"') {
    // The opening quote is overwritten so that the search finds the closing one;
    // without a closing quote the name stays and is read as a free word.
    rest[0] = '_';
    const size_t close = rest.find('"');
    if (close != std::string::npos) rest.erase(0, close + 1);
  } else {
    const size_t blank = rest.find(' ');
    if (blank != std::string::npos) rest.erase(0, blank + 1);
  }
  return ParseText(rest);
}

bool TCommandLineReader::DoParse(const std::string& text) {
  text_ = text;
  FreeArguments.clear();
  const size_t n = text.size();
  size_t p = 0;
  TProperty* pending = nullptr;  // the option that waits for its value

  while (p < n) {
    const char c = text[p];
    if (c == '-' || (c == '/' && AllowSlashPrefix)) {
      if (c == '/' || (p + 1 < n && text[p + 1] == '-')) {
        p += c == '/' ? 1 : 2;
        const size_t nameStart = p;
        while (p < n && text[p] != ' ' && text[p] != '=') ++p;
        const std::string name = text.substr(nameStart, p - nameStart);
        pending = nullptr;
        if (!SetEnableDisableFlag(name)) {
          TProperty* found = FindLongOption(name);
          if (!found) {
            ReportParseError(p);
            return false;
          }
          if (found->Kind == okFlag)
            found->FlagValue = !found->FlagDefault;
          else
            pending = found;
        }
      } else {
        if (p + 1 >= n || text[p + 1] == ' ') {
          ReportParseError(p);
          return false;
        }
        for (++p; p < n && text[p] != ' '; ++p) {
          for (TProperty& o : Options) {
            if (o.Kind == okFlag && o.Abbreviation != '\0' && o.Abbreviation == text[p])
              o.FlagValue = !o.FlagDefault;
          }
        }
      }
    } else if (c == ' ') {
      // separates words
    } else if (c == '"' || c == '\'') {
      const size_t start = p + 1;
      size_t close = text.find(c, start);
      if (close == std::string::npos) close = n;
      const std::string value = text.substr(start, close - start);
      p = close;
      const int quotedOption = !pending && c == '"' && AcceptQuotedOptions ? TakeQuotedOption(value) : 0;
      if (quotedOption < 0) return false;
      if (quotedOption > 0) {
        // taken as an option
      } else if (!pending) {
        FreeArguments.push_back(value);
      } else {
        TProperty& o = *pending;
        pending = nullptr;
        o.Value = value;
        if (o.Kind == okInteger && !TryDecimalToInt32(value, o.IntValue)) return false;
      }
    } else {
      const size_t start = p;
      while (p < n && text[p] != ' ') ++p;
      const std::string value = text.substr(start, p - start);
      if (!pending) {
        FreeArguments.push_back(value);
      } else {
        TProperty& o = *pending;
        pending = nullptr;
        o.Value = value;
        if (o.Kind == okInteger) {
          if (!TryDecimalToInt32(value, o.IntValue)) {
            ReportParseError(p);
            return false;
          }
        } else if (o.Kind == okFile) {
          if (!ExtendFileValue(o, start, p)) return false;
        }
      }
    }
    if (p >= n) break;
    ++p;
  }
  Parsed = true;
  return true;
}

// "enable-x" / "disable-x": true when the name has one of the prefixes (a
// flag of the rest, if any, is set; an unknown one is quietly ignored).
bool TCommandLineReader::SetEnableDisableFlag(const std::string& name) {
  const bool enable = StartsWithAZ(name, "enable-");
  if (!enable && !StartsWithAZ(name, "disable-")) return false;
  const std::string flag = name.substr(enable ? 7 : 8);
  for (TProperty& o : Options) {
    if (o.Kind == okFlag && o.Name.size() == flag.size() && SameTextAZ(o.Name, flag)) {
      o.FlagValue = enable;
      break;
    }
  }
  return true;
}

TProperty* TCommandLineReader::FindLongOption(const std::string& name) {
  for (TProperty& o : Options) {
    if (o.Name.size() == name.size() && SameTextAZ(o.Name, name)) return &o;
  }
  return nullptr;
}

bool TCommandLineReader::ParseWords(const TStringArray& words) {
  try {
    return DoParseWords(words);
  } catch (...) {
    return false;
  }
}

namespace {
// How a word reads in the joined text of an error report: quoted when it
// holds a blank or is empty, so that the excerpt shows where words end.
std::string WordForDisplay(const std::string& w) {
  if (!w.empty() && w.find(' ') == std::string::npos) return w;
  return w.find('\'') == std::string::npos ? '\'' + w + '\'' : '"' + w + '"';
}
}  // namespace

bool TCommandLineReader::DoParseWords(const TStringArray& words) {
  text_.clear();
  wordStarts_.clear();
  for (const std::string& w : words) {
    if (!text_.empty()) text_ += ' ';
    wordStarts_.push_back(text_.size());
    text_ += WordForDisplay(w);
  }
  FreeArguments.clear();
  TProperty* pending = nullptr;  // the option that waits for its value
  size_t pendingWord = 0;        // the word that named it, for the error report

  // The value rules of an option word or a value word; false ends the parse.
  const auto assign = [&](TProperty& o, const std::string& value, size_t optionWord) {
    o.Value = value;
    if (o.Kind == okInteger && !TryDecimalToInt32(value, o.IntValue)) {
      ReportParseError(wordStarts_[optionWord]);
      return false;
    }
    return true;
  };

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool optionStart = !w.empty() && (w[0] == '-' || (w[0] == '/' && AllowSlashPrefix));
    if (!optionStart) {
      if (pending) {
        TProperty& o = *pending;
        pending = nullptr;
        if (!assign(o, w, pendingWord)) return false;
      } else {
        FreeArguments.push_back(w);
      }
      continue;
    }
    pending = nullptr;
    if (w[0] == '/' || (w.size() > 1 && w[1] == '-')) {
      const size_t nameStart = w[0] == '/' ? 1 : 2;
      const size_t eq = w.find('=', nameStart);
      const std::string name =
          w.substr(nameStart, eq == std::string::npos ? std::string::npos : eq - nameStart);
      const bool hasValue = eq != std::string::npos && eq + 1 < w.size();
      const std::string value = hasValue ? w.substr(eq + 1) : std::string();
      if (SetEnableDisableFlag(name)) {
        if (hasValue) FreeArguments.push_back(value);
        continue;
      }
      TProperty* found = FindLongOption(name);
      if (!found) {
        ReportParseError(wordStarts_[i]);
        return false;
      }
      if (found->Kind == okFlag) {
        found->FlagValue = !found->FlagDefault;
        if (hasValue) FreeArguments.push_back(value);
      } else if (hasValue) {
        if (!assign(*found, value, i)) return false;
      } else if (eq == std::string::npos) {
        pending = found;
        pendingWord = i;
      }
      // "--name=" with nothing after it keeps the option's value, as a name
      // at the end of a text does.
    } else {
      if (w.size() == 1) {
        ReportParseError(wordStarts_[i]);
        return false;
      }
      for (size_t k = 1; k < w.size(); ++k) {
        for (TProperty& o : Options) {
          if (o.Kind == okFlag && o.Abbreviation != '\0' && o.Abbreviation == w[k])
            o.FlagValue = !o.FlagDefault;
        }
      }
    }
  }
  Parsed = true;
  return true;
}

// A path with blanks arrives split into words: take one more word at a time
// until the value names something on disk; failing that at the end of the
// text fails the parse (silently, as the user gave no wrong option).
bool TCommandLineReader::ExtendFileValue(TProperty& option, size_t start, size_t& p) {
  const size_t n = text_.size();
  while (!NamesSomethingOnDisk(option.Value)) {
    if (p >= n) return false;
    while (p < n && text_[p] == ' ') ++p;
    while (p < n && text_[p] != ' ') ++p;
    option.Value = text_.substr(start, p - start);
  }
  return true;
}

int TCommandLineReader::TakeQuotedOption(const std::string& word) {
  size_t nameStart;
  if (word.size() > 2 && word[0] == '-' && word[1] == '-')
    nameStart = 2;
  else if (word.size() > 1 && word[0] == '/' && AllowSlashPrefix)
    nameStart = 1;
  else
    return 0;
  const size_t eq = word.find('=', nameStart);
  const std::string name =
      word.substr(nameStart, eq == std::string::npos ? std::string::npos : eq - nameStart);
  for (TProperty& o : Options) {
    if (o.Name.size() != name.size() || !SameTextAZ(o.Name, name)) continue;
    if (o.Kind == okFlag) {
      if (eq != std::string::npos) return 0;
      o.FlagValue = !o.FlagDefault;
      return 1;
    }
    if (eq == std::string::npos) return 0;
    o.Value = word.substr(eq + 1);
    if (o.Kind == okInteger && !TryDecimalToInt32(o.Value, o.IntValue)) return -1;
    return 1;
  }
  return 0;
}

TProperty& TCommandLineReader::FindOption(const std::string& name) {
  const std::string lowered = LowerAZ(name);
  for (TProperty& o : Options) {
    if (o.Name == lowered) return o;
  }
  throw ECommandLineParseException("Property not found: " + lowered);
}

std::string TCommandLineReader::GetStringValue(const std::string& name) {
  if (!Parsed) ParseProcessCommandLine();
  return FindOption(name).Value;
}

int32_t TCommandLineReader::GetIntegerValue(const std::string& name) {
  if (!Parsed) ParseProcessCommandLine();
  const TProperty& o = FindOption(name);
  if (o.Kind != okInteger) throw ECommandLineParseException("No integer property: " + name);
  return o.IntValue;
}

bool TCommandLineReader::GetFlagValue(const std::string& name) {
  if (!Parsed) ParseProcessCommandLine();
  const TProperty& o = FindOption(name);
  if (o.Kind != okFlag) throw ECommandLineParseException("No flag property: " + name);
  return o.FlagValue;
}

std::string TCommandLineReader::OptionsHelpText() const {
  std::string out;
  for (const TProperty& o : Options) {
    out += "--" + o.Name;
    if (o.Kind != okFlag)
      out += '=';
    else if (o.Abbreviation != '\0')
      out += std::string(" or -") + o.Abbreviation;
    out += '\t' + o.Description + "\r\n";
  }
  return out;
}

void TCommandLineReader::ReportParseError(size_t position) {
  if (!OnParseError && !ShowErrors) return;
  const std::string rest = position < text_.size() ? text_.substr(position) : std::string();
  std::string message = "Parse error at this position: " + Utf8Prefix(rest, kErrorExcerptChars) + "\r\n";
  if (!Options.empty())
    message += "The following command line options are valid: \r\n\r\n" + OptionsHelpText();
  else
    message += "you are not allowed to use command line options starting with -";
  if (OnParseError) OnParseError(message);
  if (ShowErrors) ShowCommandLineError(message);
}

}  // namespace ashveil
