// The dashboard's root component; its routes and pages are built on the shared runtime.
export function Dashboard() {
  return <div className="dashboard" />;
}
