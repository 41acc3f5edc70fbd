// Stands in for the player's browser in the window tests: given the sign-in page's address, it
// asks the identity provider (which answers at once with a redirect) and follows that redirect
// to the launcher's loopback listener, as a browser would after the player agreed.
import http from "node:http";
import https from "node:https";

const get = (address) =>
  new Promise((resolve, reject) => {
    const client = address.startsWith("https:") ? https : http;
    client
      .get(address, (answer) => {
        answer.resume();
        answer.on("end", () => resolve(answer));
      })
      .on("error", reject);
  });

const first = await get(process.argv[2]);
if (first.statusCode === 302 && first.headers.location) await get(first.headers.location);
