// Stands in for the page until the front-end build lands: shows the settings plugin's version
// and every settings:changed event, through the same bridge the page will use.
const app = document.getElementById("app");
const line = (text) => {
  const p = document.createElement("p");
  p.textContent = text;
  app.append(p);
};
const shell = window.tovrinShell;
shell
  .invoke("plugin:settings|ping", {})
  .then((answer) => line(`Tovrin Launcher ${answer.version}`))
  .catch((failure) => line(`ping failed: ${JSON.stringify(failure)}`));
const handler = shell.registerCallback((record) => line(`event ${record.event}`), false);
shell.invoke("plugin:event|listen", { event: "settings:changed", target: { kind: "Any" }, handler });
