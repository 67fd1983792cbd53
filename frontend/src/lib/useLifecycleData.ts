import { useEffect, useState } from "react";
import { call } from "../runtime/bridge";
import { Methods } from "../runtime/methods";
import { LIFECYCLE_PRODUCTS, toLifecycleData, type LifecycleData } from "./lifecycle";

const EMPTY: LifecycleData = new Map();

/** Release cycles per product, asked for once each time the calling screen opens. */
export function useLifecycleData(): LifecycleData {
  const [data, setData] = useState<LifecycleData>(EMPTY);
  useEffect(() => {
    let live = true;
    call(Methods.GetOsLifecycleData, [...LIFECYCLE_PRODUCTS]).then(
      (products) => {
        if (live) setData(toLifecycleData(products));
      },
      (err) => {
        console.error("Error loading OS lifecycle data:", err);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return data;
}
