// Text helpers: replacing, case-insensitive comparison and search, letter
// case, trimming, wildcard matching, GUID text and the delimited string list.
//
// Letter case is folded for ASCII letters only. Free functions are pure and
// callable from any thread; a TzelDelimitedStringList instance is not
// synchronised (one owner at a time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

/// Every occurrence of oldPart replaced by newPart, case-sensitive, scanning
/// left to right without re-scanning inserted text. An empty oldPart leaves
/// the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view oldPart, std::string_view newPart);

/// True when a and b are equal, ignoring ASCII letter case (header names,
/// extension names, HTTP tokens).
bool SameTextNoCase(std::string_view a, std::string_view b) noexcept;

/// True when text begins with prefix, ignoring ASCII letter case.
bool StartsNoCase(std::string_view text, std::string_view prefix) noexcept;

/// True when text ends with suffix, ignoring ASCII letter case.
bool EndsNoCase(std::string_view text, std::string_view suffix) noexcept;

/// The text with ASCII letters in lower case (URL schemes, tokens); other
/// bytes, UTF-8 sequences included, are kept.
std::string LowerCase(std::string_view text);

/// The text without the spaces and horizontal tabs at its ends (the optional
/// whitespace around HTTP header values and parameters). Other white space,
/// CR and LF included, is kept.
std::string_view Trim(std::string_view text) noexcept;

/// True when part occurs in text, ignoring ASCII letter case. The empty part
/// occurs in every text.
bool ContainsNoCase(std::string_view text, std::string_view part);

/// True when the whole text matches the mask, ignoring ASCII letter case:
/// '*' matches any run of characters including none, '?' exactly one UTF-16
/// code unit (a character outside the Basic Multilingual Plane is two), any
/// other mask character matches itself. Runs in O(text * mask) at worst.
bool MatchesWildcard(std::string_view text, std::string_view mask);

/// A new random (version 4, RFC 9562) GUID as 32 upper-case hexadecimal
/// digits, without braces or hyphens. Randomness comes from OpenSSL's
/// RAND_bytes; throws EzelException if it fails.
std::string NewGUIDText();

/// An ordered list of texts joined and split at a single delimiter character
/// (',' by default). Splitting happens only at the delimiter: spaces and tabs
/// stay inside items and items are not trimmed. Setting the delimited text
/// honours double quotes around an item ("a,b" stays one item; "" inside
/// quotes is one quote). IndexOf ignores ASCII letter case.
class TzelDelimitedStringList {
 public:
  TzelDelimitedStringList() = default;
  explicit TzelDelimitedStringList(char delimiter) : FDelimiter(delimiter) {}

  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char value) { FDelimiter = value; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char value) { FQuoteChar = value; }

  std::size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  /// Item access; an index out of range throws std::out_of_range.
  const std::string& operator[](std::size_t index) const { return FItems.at(index); }
  std::string& operator[](std::size_t index) { return FItems.at(index); }
  const std::vector<std::string>& Items() const { return FItems; }

  /// Appends an item and returns its index. Insert and Delete throw
  /// EzelException for an index out of range.
  std::size_t Add(std::string item);
  void Insert(std::size_t index, std::string item);
  void Delete(std::size_t index);
  void Clear() { FItems.clear(); }
  /// Index of the first item equal to value ignoring ASCII case, or -1.
  int IndexOf(std::string_view value) const;

  /// The items joined by the delimiter; an item holding the delimiter or the
  /// quote character is quoted, its quotes doubled.
  std::string DelimitedText() const;
  /// Replaces the items by the pieces of value. "" gives no items; a
  /// trailing delimiter gives a trailing empty item.
  void SetDelimitedText(std::string_view value);

  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<std::string> FItems;
  char FDelimiter = ',';
  char FQuoteChar = '"';
};

}  // namespace zel
