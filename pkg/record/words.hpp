#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

// Closed enumerations: an enum class described once with BOOST_DESCRIBE_ENUM, whose enumerators
// (kPending, kCreditNote) are written as words in JSON, SQL, CSV and the API document (PENDING
// or pending, credit_note), read back from them, and refused at binding when a client sends a
// word that is none of them. The words follow from the enumerators' names and the case its
// WordCase names:
//
//   enum class OrderStatus : uint8_t { kPending, kConfirmed };
//   BOOST_DESCRIBE_ENUM(OrderStatus, kPending, kConfirmed)
//   template <>
//   struct record::Words<OrderStatus> {
//     static constexpr record::WordCase kCase = record::WordCase::kUpper;
//   };
namespace record {

enum class WordCase : uint8_t { kLower, kUpper };

// Lower-case words unless an enumeration says otherwise.
template <class E>
struct Words {
  static constexpr WordCase kCase = WordCase::kLower;
};

template <class T>
concept ClosedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

namespace detail {

// "kCreditNote" -> "credit_note" (or "CREDIT_NOTE").
inline std::string WordOfName(std::string_view name, WordCase word_case) {
  if (name.size() > 1 && name.front() == 'k' && std::isupper(static_cast<unsigned char>(name[1])))
    name.remove_prefix(1);
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0)
      word += '_';
    word += static_cast<char>(word_case == WordCase::kUpper ? std::toupper(c) : std::tolower(c));
  }
  return word;
}

template <ClosedEnum E>
struct Entry {
  E value;
  std::string word;
};

template <ClosedEnum E>
const std::vector<Entry<E>>& Entries() {
  static const std::vector<Entry<E>> kEntries = [] {
    std::vector<Entry<E>> entries;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
      entries.push_back({d.value, WordOfName(d.name, Words<E>::kCase)});
    });
    return entries;
  }();
  return kEntries;
}

}  // namespace detail

// The word of a value ("" for a value outside the enumeration).
template <ClosedEnum E>
std::string_view WordOf(E value) {
  for (const auto& entry : detail::Entries<E>()) {
    if (entry.value == value)
      return entry.word;
  }
  return {};
}

// The value a word names; none for any other text (compared exactly).
template <ClosedEnum E>
std::optional<E> FromWord(std::string_view word) {
  for (const auto& entry : detail::Entries<E>()) {
    if (entry.word == word)
      return entry.value;
  }
  return std::nullopt;
}

// Every word, in the enumeration's order.
template <ClosedEnum E>
std::vector<std::string_view> WordsOf() {
  std::vector<std::string_view> words;
  for (const auto& entry : detail::Entries<E>())
    words.push_back(entry.word);
  return words;
}

// "A, B, C": the words, for a refusal that names the ones allowed.
template <ClosedEnum E>
std::string WordList() {
  std::string list;
  for (std::string_view word : WordsOf<E>()) {
    if (!list.empty())
      list += ", ";
    list += word;
  }
  return list;
}

}  // namespace record
