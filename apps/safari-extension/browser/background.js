// The toolbar button hands the active tab's title and address to the
// native host, which shows the capture popover; nothing else is done in
// the browser. Chromium names the API `chrome`, Firefox `browser`; both
// answer sendNativeMessage with a promise.
const nativeHost = "org.vornaws.orvane_extension";
const extensionApi = globalThis.browser ?? globalThis.chrome;

extensionApi.action.onClicked.addListener((tab) => {
  const page = { title: tab.title ?? "", url: tab.url ?? "" };
  extensionApi.runtime.sendNativeMessage(nativeHost, page).then(
    (reply) => {
      if (!reply || reply.ok !== true) console.error("Orvane Extension: the host refused the page", reply);
    },
    (error) => console.error("Orvane Extension: the host could not be reached", error));
});
