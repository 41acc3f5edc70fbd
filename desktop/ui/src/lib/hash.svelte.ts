// The location hash as reactive state, shared by the shell and the route components, so the
// shell can update it before it moves focus to the new screen's heading.
class HashState {
  value = $state(typeof location === "undefined" ? "" : location.hash);

  sync = (): void => {
    this.value = location.hash;
  };
}

export const currentHash = new HashState();
