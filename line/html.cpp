// The line's page: one HTML file with its charts as inline SVG, its style
// inline, nothing loaded from anywhere (its Content-Security-Policy says
// so to the browser as well).
#include <algorithm>
#include <cstdio>
#include <map>

#include "store.h"

namespace line {
namespace {

// Makes text fit for both element content and quoted attributes. Each character is looked at once,
// so the & of an entity written here is not escaped again.
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// One decimal is enough for pixel positions and percentages, and it keeps the SVG short.
std::string fmt(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The chart's size and margins in SVG units. They leave a plot of 640 - 56 - 16 = 568 by 240 - 28
// - 40 = 172, in which the charts place their points.
constexpr double kWidth = 640, kHeight = 240, kLeft = 56, kRight = 16, kTop = 28, kBottom = 40;

// Maps data to positions inside the plot. The charts share it so that their axis labels, points
// and limit lines agree with each other.
struct Frame {
    double y_low, y_high;
    size_t count;  // points along x
    double x(size_t i) const
    {
        const double span = kWidth - kLeft - kRight;
        // The points spread from edge to edge: three of them stand at 56, 340 and 624. A single
        // point goes to the middle, 340, which also avoids dividing by count - 1 = 0.
        return count <= 1 ? kLeft + span / 2 : kLeft + span * static_cast<double>(i) / static_cast<double>(count - 1);
    }
    double y(double v) const
    {
        const double span = kHeight - kTop - kBottom;
        const double range = y_high > y_low ? y_high - y_low : 1;
        // SVG's y grows downwards, so the value is turned over: on a scale of 0 to 100, 100 lies
        // at 28, 50 at 114 and 0 at 200. An empty range counts as 1, to avoid a division by zero.
        return kTop + span * (1 - (v - y_low) / range);
    }
};

// Writes the title, both axes and the labels of the lowest and highest value. The figure and svg
// elements stay open for the caller to draw in, and close_chart must end them.
std::string open_chart(const std::string &id, const std::string &title, const Frame &f, const std::string &y_unit)
{
    std::string s = "<figure><svg id=\"" + id + "\" width=\"" + fmt(kWidth) +
                    "\" height=\"" + fmt(kHeight) + "\" viewBox=\"0 0 " + fmt(kWidth) + " " + fmt(kHeight) +
                    "\" role=\"img\" aria-label=\"" + escape(title) + "\">";
    s += "<text x=\"" + fmt(kLeft) + "\" y=\"18\" class=\"title\">" + escape(title) + "</text>";
    s += "<line class=\"axis\" x1=\"" + fmt(kLeft) + "\" y1=\"" + fmt(kHeight - kBottom) + "\" x2=\"" +
         fmt(kWidth - kRight) + "\" y2=\"" + fmt(kHeight - kBottom) + "\"/>";
    s += "<line class=\"axis\" x1=\"" + fmt(kLeft) + "\" y1=\"" + fmt(kTop) + "\" x2=\"" + fmt(kLeft) + "\" y2=\"" +
         fmt(kHeight - kBottom) + "\"/>";
    // The label's y is its baseline, so 4 units more set the digits about level with the value's
    // place on the axis.
    for (double v : {f.y_low, f.y_high})
        s += "<text class=\"tick\" x=\"" + fmt(kLeft - 4) + "\" y=\"" + fmt(f.y(v) + 4) + "\">" + fmt(v) + y_unit +
             "</text>";
    return s;
}

std::string close_chart() { return "</svg></figure>\n"; }

std::string yield_chart(const std::vector<YieldRow> &rows)
{
    // The map also fixes the order along x: days follow one another in the order of their text,
    // whatever order the rows came in.
    std::map<std::string, YieldRow> by_day;  // every station of a day together
    for (const YieldRow &r : rows) {
        YieldRow &d = by_day[r.day];
        d.day = r.day;
        // Adding the counts before taking a percentage weighs each station by its boards. 9 of 10
        // and 1 of 2 make 10 of 12, 83.3%, not the mean of 90% and 50%.
        d.boards += r.boards, d.first_pass += r.first_pass, d.final_pass += r.final_pass;
    }
    Frame f{0, 100, by_day.size()};
    std::string s = open_chart("chart-yield", "First-pass and final yield per day", f, "%");
    struct Series {
        const char *name;
        // A pointer to member lets one loop draw both lines, differing in nothing but the count
        // they read and the class they carry.
        long YieldRow::*passed;
    };
    for (const Series &series : {Series{"first-pass", &YieldRow::first_pass}, Series{"final", &YieldRow::final_pass}}) {
        std::string line, points;
        size_t i = 0;
        for (const auto &[day, d] : by_day) {
            // A day without boards is drawn at 0. With 8 of 10 passed it is 80%, which lies at y =
            // 28 + 172 * 0.2 = 62.4.
            const double pct = d.boards ? 100.0 * static_cast<double>(d.*series.passed) / static_cast<double>(d.boards) : 0;
            line += fmt(f.x(i)) + "," + fmt(f.y(pct)) + " ";
            // The data- attributes hold the plotted value itself, beside cx and cy, which are
            // positions.
            points += "<circle class=\"point " + std::string(series.name) + "\" data-series=\"" + series.name +
                      "\" data-x=\"" + escape(day) + "\" data-y=\"" + fmt(pct) + "\" cx=\"" + fmt(f.x(i)) +
                      "\" cy=\"" + fmt(f.y(pct)) + "\" r=\"4\"><title>" + escape(day) + " " + series.name + " " +
                      fmt(pct) + "%</title></circle>";
            ++i;
        }
        // The circles are added after the line so that they lie on top of it.
        s += "<polyline class=\"series " + std::string(series.name) + "\" points=\"" + line + "\"/>" + points;
    }
    s += "<text class=\"legend first-pass\" x=\"" + fmt(kWidth - kRight - 160) + "\" y=\"18\">first pass</text>"
         "<text class=\"legend final\" x=\"" + fmt(kWidth - kRight - 80) + "\" y=\"18\">final</text>";
    size_t i = 0;
    for (const auto &[day, d] : by_day)
        s += "<text class=\"label\" x=\"" + fmt(f.x(i++)) + "\" y=\"" + fmt(kHeight - kBottom + 16) + "\">" +
             escape(day) + "</text>";
    return s + close_chart();
}

std::string pareto_chart(const std::vector<ParetoRow> &rows)
{
    constexpr size_t kBars = 20;
    // The first 20 rows are drawn, so the caller has to pass them with the most frequent code
    // first.
    const size_t n = std::min(rows.size(), kBars);
    // top begins at 1, so the axis has a height even without failures. total takes in the rows
    // beyond the bars too; the cumulative line then ends below the top when some codes are left
    // out.
    long top = 1, total = 0;
    for (const ParetoRow &r : rows) top = std::max(top, r.count), total += r.count;
    Frame f{0, static_cast<double>(top), n + 1};
    std::string s = open_chart("chart-pareto", "Failures by code (Pareto)", f, "");
    // One slot more than there are bars leaves room at the right, and keeps the division valid
    // when there are none. Three bars get slots of 568 / 4 = 142, with centres at 127, 269 and
    // 411.
    const double step = (kWidth - kLeft - kRight) / static_cast<double>(n + 1);
    long running = 0;
    std::string cumulative;
    for (size_t i = 0; i < n; ++i) {
        const ParetoRow &r = rows[i];
        running += r.count;
        const double x = kLeft + step * (static_cast<double>(i) + 0.5);
        s += "<rect class=\"bar point\" data-x=\"" + escape(r.code) + "\" data-y=\"" + std::to_string(r.count) +
             "\" x=\"" + fmt(x - step * 0.35) + "\" y=\"" + fmt(f.y(static_cast<double>(r.count))) + "\" width=\"" +
             fmt(step * 0.7) + "\" height=\"" + fmt(f.y(0) - f.y(static_cast<double>(r.count))) + "\"><title>" +
             escape(r.code) + ": " + std::to_string(r.count) + "</title></rect>";
        s += "<text class=\"label\" x=\"" + fmt(x) + "\" y=\"" + fmt(kHeight - kBottom + 14) + "\">" +
             escape(r.code) + "</text>";
        const double share = total ? static_cast<double>(running) / static_cast<double>(total) : 0;
        // The share has a scale of its own, with 100% at the top of the plot. Counts of 6, 3 and 1
        // give shares 0.6, 0.9 and 1, at y 96.8, 45.2 and 28.
        cumulative += fmt(x) + "," + fmt(kTop + (kHeight - kTop - kBottom) * (1 - share)) + " ";
    }
    if (n > 0) s += "<polyline class=\"series cumulative\" points=\"" + cumulative + "\"/>";
    return s + close_chart();
}

// Needs at least one row, since it reads the first and the last. html_report makes a list only
// when it has a row to put in it.
std::string measurement_chart(const std::string &name, const std::vector<const MarginRow *> &rows)
{
    double lo = static_cast<double>(rows[0]->low), hi = static_cast<double>(rows[0]->high);
    for (const MarginRow *r : rows) {
        lo = std::min(lo, static_cast<double>(r->value));
        hi = std::max(hi, static_cast<double>(r->value));
    }
    // A tenth of the range is left free above and below, and at least 1, so that points on a limit
    // do not sit on the frame. 100 to 200 is drawn as 90 to 210.
    const double pad = std::max(1.0, (hi - lo) * 0.1);
    Frame f{lo - pad, hi + pad, rows.size()};
    std::string s = open_chart("chart-" + name, name + " against its limits, run by run", f, "");
    // The lines show the limits of the last row, those of the latest run when the rows come in
    // time order.
    for (const char *which : {"low", "high"}) {
        const double v = static_cast<double>(which[0] == 'l' ? rows.back()->low : rows.back()->high);
        s += "<line class=\"limit\" data-limit=\"" + std::string(which) + "\" data-y=\"" + fmt(v) + "\" x1=\"" +
             fmt(kLeft) + "\" x2=\"" + fmt(kWidth - kRight) + "\" y1=\"" + fmt(f.y(v)) + "\" y2=\"" + fmt(f.y(v)) +
             "\"><title>" + which + " limit " + fmt(v) + "</title></line>";
    }
    std::string line;
    for (size_t i = 0; i < rows.size(); ++i) {
        const MarginRow &r = *rows[i];
        // Each point is judged by the limits of its own run, and a value equal to a limit is
        // inside.
        const bool inside = r.value >= r.low && r.value <= r.high;
        const double v = static_cast<double>(r.value);
        line += fmt(f.x(i)) + "," + fmt(f.y(v)) + " ";
        s += "<circle class=\"point " + std::string(inside ? "inside" : "outside") + "\" data-x=\"" +
             escape(r.start) + "\" data-y=\"" + std::to_string(r.value) + "\" cx=\"" + fmt(f.x(i)) + "\" cy=\"" +
             fmt(f.y(v)) + "\" r=\"3\"><title>" + escape(r.start + " " + r.station + " " + r.serial) + ": " +
             std::to_string(r.value) + "</title></circle>";
    }
    s += "<polyline class=\"series\" points=\"" + line + "\"/>";
    return s + close_chart();
}

}  // namespace

std::string html_report(const std::vector<YieldRow> &yield, const std::vector<ParetoRow> &pareto,
                        const std::vector<MarginRow> &margins)
{
    // The policy blocks every load and allows inline style alone, which this style block needs to
    // take effect. The class names in it are those the chart functions write, so a rename has to
    // be made in both places.
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<title>PCI-7E5C line</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em;color:#222}figure{margin:1em 0}\n"
        ".axis{stroke:#444}.tick,.label{font-size:10px;fill:#444}.tick{text-anchor:end}.label{text-anchor:middle}\n"
        ".title{font-size:13px;font-weight:bold}.series{fill:none;stroke:#36c;stroke-width:1.5}\n"
        ".series.final{stroke:#393}.point{fill:#36c}.point.final{fill:#393}.point.outside{fill:#c33}\n"
        ".legend{font-size:11px;fill:#36c}.legend.final{fill:#393}.bar{fill:#c63}.series.cumulative{stroke:#333;stroke-dasharray:4 2}\n"
        ".limit{stroke:#c33;stroke-dasharray:6 3}table{border-collapse:collapse}td,th{padding:2px 8px;text-align:right}\n"
        "</style></head><body>\n<h1>PCI-7E5C line</h1>\n";
    s += "<h2>Yield</h2>\n" + yield_chart(yield);
    s += "<table><tr><th>day</th><th>station</th><th>boards</th><th>first pass</th><th>final</th><th>retests</th></tr>\n";
    // The table keeps the stations apart, where the chart above it adds them up by day.
    for (const YieldRow &r : yield)
        s += "<tr><td>" + escape(r.day) + "</td><td>" + escape(r.station) + "</td><td>" + std::to_string(r.boards) +
             "</td><td>" + std::to_string(r.first_pass) + "</td><td>" + std::to_string(r.final_pass) + "</td><td>" +
             std::to_string(r.retests) + "</td></tr>\n";
    s += "</table>\n<h2>Failures</h2>\n" + pareto_chart(pareto);
    s += "<h2>Measurements</h2>\n";
    // One chart for each measurement name, in the order of the names, with its rows in the order
    // they came. The lists point into margins, which outlives them.
    std::map<std::string, std::vector<const MarginRow *>> by_name;
    for (const MarginRow &r : margins) by_name[r.name].push_back(&r);
    for (const auto &[name, rows] : by_name) s += measurement_chart(name, rows);
    return s + "</body></html>\n";
}

}  // namespace line
