#pragma once
// The pages place their texts in pixels measured for Arial (the settings' `defaultFont`,
// the charts) and Calibri (the feature-selection window). Where those fonts are missing,
// the fall-back is wider and texts collide; fonts with the same widths stand in for them.

namespace nimbrel {

// Makes "Arial" fall back to Liberation Sans and "calibri" to Carlito (the families'
// own fonts still win where installed). Needs the toolkit's application; call it once
// before the first page is built (later calls do nothing).
void substituteMetricCompatibleFonts();

}  // namespace nimbrel
