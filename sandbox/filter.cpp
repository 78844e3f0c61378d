/*
 * Evaluates a document-database style filter against JSON records and projects record fields.
 * parse_query and parse_fields turn parameter text into a filter or a field list, throwing
 * BadQuery on bad input. matches walks the filter's keys, combines $and/$or/$nor recursively and
 * hands each field condition to field_matches. field_matches resolves the field with lookup and
 * applies equals, in_list or compare. validate repeats the shape checks of matches without needing
 * a record, and also checks operator names.
 */
#include "filter.hpp"

#include <algorithm>

namespace mirava::sandbox {
namespace {

// Finds a field's value: a key of the record as it stands, else a dotted path through objects.
const Json* lookup(const Json& record, const std::string& field) {
  // Values that are not objects have no fields. This also ends the dotted-path recursion when it
  // reaches a scalar or a list.
  if (!record.is_object()) {
    return nullptr;
  }
  // An exact key is tried first, so a key that itself contains a dot, such as "a.b", is found
  // before any path.
  if (auto it = record.find(field); it != record.end()) {
    return &*it;
  }
  // Splits at each dot from left to right. For "a.b.c" it tries "b.c" inside "a", then "c" inside
  // "a.b", and returns the first value found.
  for (auto cut = field.find('.'); cut != std::string::npos; cut = field.find('.', cut + 1)) {
    if (auto it = record.find(field.substr(0, cut)); it != record.end()) {
      if (const Json* inner = lookup(*it, field.substr(cut + 1))) {
        return inner;
      }
    }
  }
  return nullptr;
}

bool truthy_flag(const Json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_null())
    return false;
  if (value.is_number())
    return value.get<double>() != 0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The texts "", "false", "False" and "0" count as false. Any other text, and any array or
    // object, counts as true.
    return !(text.empty() || text == "false" || text == "False" || text == "0");
  }
  return true;
}

bool equals(const Json* actual, const Json& expected) {
  if (actual == nullptr) {
    // A missing field equals only null.
    return expected.is_null();
  }
  if (*actual == expected) {
    return true;
  }
  // A list field matches a scalar it contains: ["a","b"] equals "a".
  if (actual->is_array() && !expected.is_array()) {
    return std::find(actual->begin(), actual->end(), expected) != actual->end();
  }
  return false;
}

bool in_list(const Json* actual, const Json& list, const char* op) {
  if (!list.is_array()) {
    throw BadQuery(std::string(op) + " needs an array");
  }
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return equals(actual, v); });
}

bool compare(const Json* actual, const Json& bound, const std::string& op) {
  if (actual == nullptr || actual->is_null()) {
    return false;
  }
  const bool both_numbers = actual->is_number() && bound.is_number();
  const bool both_texts = actual->is_string() && bound.is_string();
  // A range test between different kinds, such as a number against a text, or against null, is
  // false for every operator.
  if (!both_numbers && !both_texts) {
    return false;
  }
  // Uses the JSON ordering, which compares numbers numerically and texts as std::string does. $gte
  // and $lte are taken as "not less" and "not greater", so a value of 5 against a bound of 5
  // satisfies both.
  const bool less = *actual < bound;
  const bool greater = bound < *actual;
  if (op == "$gt")
    return greater;
  if (op == "$gte")
    return !less;
  if (op == "$lt")
    return less;
  return !greater;  // $lte
}

bool field_matches(const Json* actual, const Json& condition) {
  // Only the first key decides. {"$gt": 1} is an operator object, while {"a": 1, "$gt": 2} is
  // compared by plain equality.
  const bool is_operator_object =
      condition.is_object() && !condition.empty() && condition.begin().key().rfind('$', 0) == 0;
  if (!is_operator_object) {
    return equals(actual, condition);
  }
  for (const auto& [op, operand] : condition.items()) {
    bool ok = false;
    if (op == "$in") {
      ok = in_list(actual, operand, "$in");
    } else if (op == "$nin") {
      ok = !in_list(actual, operand, "$nin");
    } else if (op == "$eq") {
      ok = equals(actual, operand);
    } else if (op == "$ne") {
      ok = !equals(actual, operand);
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      ok = compare(actual, operand, op);
    } else if (op == "$exists") {
      // Presence is compared with the flag. With $exists set to "false", a missing field passes
      // and a present one fails, even when its value is null.
      ok = (actual != nullptr) == truthy_flag(operand);
    } else {
      throw BadQuery("unsupported operator " + op);
    }
    // Several operators in one object must all hold, so {"$gt": 1, "$lt": 5} keeps 2 but not 5.
    if (!ok) {
      return false;
    }
  }
  return true;
}

void validate(const Json& filter) {
  if (!filter.is_object()) {
    throw BadQuery("a query must be a JSON object");
  }
  static const char* const kFieldOperators[] = {"$in",  "$nin", "$eq",  "$ne",    "$gt",
                                                "$gte", "$lt",  "$lte", "$exists"};
  for (const auto& [key, condition] : filter.items()) {
    // Each part of a combinator is validated as a filter of its own, so a part that is not an
    // object is rejected.
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!condition.is_array()) {
        throw BadQuery(key + " needs an array");
      }
      for (const auto& part : condition) {
        validate(part);
      }
    } else if (key.rfind('$', 0) == 0) {
      throw BadQuery("unsupported operator " + key);
    } else if (condition.is_object() && !condition.empty() &&
               condition.begin().key().rfind('$', 0) == 0) {
      for (const auto& [op, operand] : condition.items()) {
        if (std::find(std::begin(kFieldOperators), std::end(kFieldOperators), op) ==
            std::end(kFieldOperators)) {
          throw BadQuery("unsupported operator " + op);
        }
        if ((op == "$in" || op == "$nin") && !operand.is_array()) {
          throw BadQuery(op + " needs an array");
        }
      }
    }
  }
}

}  // namespace

bool matches(const Json& filter, const Json& record) {
  if (!filter.is_object()) {
    throw BadQuery("a query must be a JSON object");
  }
  for (const auto& [key, condition] : filter.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!condition.is_array()) {
        throw BadQuery(key + " needs an array");
      }
      // Every part is evaluated. An empty list makes $and true, $or false and $nor true.
      std::size_t hits = 0;
      for (const auto& part : condition) {
        hits += matches(part, record) ? 1 : 0;
      }
      const bool ok = key == "$and"  ? hits == condition.size()
                      : key == "$or" ? hits > 0
                                     : hits == 0;
      if (!ok) {
        return false;
      }
    } else if (key.rfind('$', 0) == 0) {
      throw BadQuery("unsupported operator " + key);
    } else if (!field_matches(lookup(record, key), condition)) {
      return false;
    }
  }
  return true;
}

Json parse_query(const std::string& text) {
  // With exceptions turned off, malformed text parses to a discarded value, which is mapped here
  // to BadQuery.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw BadQuery("query must be a JSON object");
  }
  // Checked up front, so that a bad query fails even where no record is looked at.
  validate(parsed);
  return parsed;
}

std::vector<std::string> parse_fields(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    throw BadQuery("fields must be a JSON array");
  }
  std::vector<std::string> fields;
  for (const auto& field : parsed) {
    if (!field.is_string()) {
      throw BadQuery("fields must be a JSON array of texts");
    }
    fields.push_back(field.get<std::string>());
  }
  return fields;
}

Json project_fields(const Json& record, const std::vector<std::string>& fields) {
  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    // Only top-level keys are compared, and exactly. A dotted name keeps nothing unless the record
    // has that literal key.
    if (key == "_id" || std::find(fields.begin(), fields.end(), key) != fields.end()) {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace mirava::sandbox
