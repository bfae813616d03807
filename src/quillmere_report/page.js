// The report's behaviour: draws the figures, keeps the time panels on one
// time axis, zooms to a finding's times or a timeline moment, and filters
// the lists (unfolding a folded one).
(function () {
  "use strict";
  const figures = JSON.parse(document.getElementById("figures").textContent);
  const config = {displaylogo: false, responsive: true, scrollZoom: false};
  const timePlots = [];
  const drawn = [];
  for (const [id, figure] of Object.entries(figures)) {
    const div = document.getElementById(id);
    if (!div) continue;
    drawn.push(Plotly.newPlot(div, figure.data, figure.layout, config));
    if (div.classList.contains("time")) timePlots.push(div);
  }

  // One time axis: a change of the x range of one panel is made on all.
  let following = false;
  function rangeOf(event) {
    if ("xaxis.range[0]" in event && "xaxis.range[1]" in event)
      return [event["xaxis.range[0]"], event["xaxis.range[1]"]];
    if ("xaxis.range" in event) return event["xaxis.range"];
    if (event["xaxis.autorange"]) return LOG_SPAN;
    return undefined;
  }
  function showTimes(range, except) {
    if (!range) return Promise.resolve();
    following = true;
    const update = {"xaxis.range": [range[0], range[1]], "xaxis.autorange": false};
    return Promise.all(timePlots.filter(p => p !== except).map(p => Plotly.relayout(p, update)))
      .finally(() => { following = false; });
  }
  Promise.all(drawn).then(() => {
    for (const plot of timePlots) {
      plot.on("plotly_relayout", event => {
        if (following) return;
        const range = rangeOf(event);
        if (range === undefined) return;
        if (range === LOG_SPAN && range) {
          // Double-click shows the whole log on every panel, this one too.
          showTimes(range, null);
        } else {
          showTimes(range, plot);
        }
      });
    }
    document.body.dataset.plotsReady = "yes";
  });

  const reset = document.getElementById("reset-zoom");
  if (reset) reset.addEventListener("click", () => showTimes(LOG_SPAN, null));

  // A finding with times zooms every panel to them (a little wider).
  for (const link of document.querySelectorAll("a.jump[data-t0]")) {
    link.addEventListener("click", () => {
      const t0 = Number(link.dataset.t0), t1 = Number(link.dataset.t1);
      const pad = Math.max((t1 - t0) * 0.2, 2);
      showTimes([t0 - pad, t1 + pad], null);
    });
  }

  // A timeline moment zooms every panel to a few seconds around it.
  for (const link of document.querySelectorAll("a.when[data-t]")) {
    link.addEventListener("click", () => {
      const t = Number(link.dataset.t);
      showTimes([t - 5, t + 5], null);
    });
  }

  // The list filters: rows whose name (parameters) or text (events) holds
  // the text typed; typing unfolds a folded list.
  function listFilter(inputId, tableId, countId, foldId, cellsOf) {
    const filter = document.getElementById(inputId);
    if (!filter) return;
    const rows = Array.from(document.querySelectorAll(`#${tableId} tbody tr`));
    const count = document.getElementById(countId);
    const fold = document.getElementById(foldId);
    filter.addEventListener("input", () => {
      const wanted = filter.value.trim().toUpperCase();
      let shown = 0;
      for (const row of rows) {
        const keep = !wanted || cellsOf(row).toUpperCase().includes(wanted);
        row.hidden = !keep;
        if (keep) shown++;
      }
      count.textContent = String(shown);
      if (fold && wanted) fold.open = true;
    });
  }
  listFilter("param-filter", "param-table", "param-count", "param-fold",
             row => row.cells[0].textContent);
  listFilter("event-filter", "event-table", "event-count", "event-fold",
             row => row.textContent);
})();
