#pragma once
// A line chart written as plain SVG text: the benchmark driver draws its figures itself, so that
// a figure needs no plotting package and can be read, diffed and committed as text.

#include <string>
#include <utility>
#include <vector>

namespace mirava::bench {

struct PlotSeries {
  std::string name;
  std::vector<std::pair<double, double>> points;  // (x, y), drawn in x order
};

struct Plot {
  std::string title;
  std::string subtitle;  // a smaller line under the title; may be empty
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
};

// Round numbers from zero to at least `top`, about `count` of them: steps of 1, 2, 2.5 or 5
// times a power of ten.
std::vector<double> axis_ticks(double top, int count = 5);

// The chart as a complete SVG document: both axes from zero, ticks with their values, the axis
// labels, one line with markers per series (each its own colour and marker shape, so that it
// reads in grey too) and a legend.
std::string svg_line_chart(const Plot& plot);

}  // namespace mirava::bench
