/* A minimal selector helper for the console's pages (our own, not the
   library of the same name): $(selector) gives a list with each, on,
   show, hide and toggleClass; $(function) runs it when the page is ready. */
(function (window, document) {
  function List(nodes) { this.nodes = nodes; this.length = nodes.length; }
  List.prototype.each = function (fn) {
    for (var i = 0; i < this.nodes.length; i++) fn.call(this.nodes[i], i, this.nodes[i]);
    return this;
  };
  List.prototype.on = function (event, fn) {
    return this.each(function () { this.addEventListener(event, fn, false); });
  };
  List.prototype.show = function () { return this.each(function () { this.style.display = ''; }); };
  List.prototype.hide = function () { return this.each(function () { this.style.display = 'none'; }); };
  List.prototype.toggleClass = function (name) {
    return this.each(function () {
      var names = (' ' + this.className + ' ').replace(' ' + name + ' ', ' ');
      this.className = names === ' ' + this.className + ' ' ? (this.className + ' ' + name).trim() : names.trim();
    });
  };
  function $(what) {
    if (typeof what === 'function') {
      if (document.readyState !== 'loading') what();
      else document.addEventListener('DOMContentLoaded', what, false);
      return null;
    }
    if (typeof what === 'string') return new List(Array.prototype.slice.call(document.querySelectorAll(what)));
    return new List(what ? [what] : []);
  }
  window.$ = window.Zepto = $;
})(window, document);
