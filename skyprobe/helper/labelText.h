// The text of a label set as the modes print it: {name="value", ...}, the items sorted by
// their text in byte order, values quoted with backslash escapes for quotes, backslashes and
// non-printable characters. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "skyprobe/helper/model.h"

namespace skyprobe::helper {

// The label text of `labels`.
std::string LabelText(const LabelSet& labels);
// The same, appended to `out`.
void AppendLabelText(std::string& out, const LabelSet& labels);

// A label value between double quotes with backslash escapes for quotes, backslashes and
// non-printable characters.
std::string QuoteLabelValue(std::string_view value);

// For callers that write many label texts into room of their own: the most bytes either form
// below takes for `labels`.
size_t LabelTextBound(const LabelSet& labels);
// Writes the label text at `at`, which has LabelTextBound(labels) bytes of room; returns its
// end.
char* WriteLabelText(char* at, const LabelSet& labels);
// The same as a performance data label, with every single quote doubled.
char* WritePerformanceDataLabel(char* at, const LabelSet& labels);

}  // namespace skyprobe::helper
